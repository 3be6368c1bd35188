#!/usr/bin/python3
"""Folders made and removed while the service was stopped reach the stored tree at its start.

Usage: reconcile_after_stop.py BIN_DIR

Shares a folder, makes 1,500 folders in it while ZorvanService is stopped, starts it and kills
it (SIGKILL) while it stores them: the database must pass PRAGMA integrity_check. Started
again, it stores every folder; then half of them are removed while it is stopped, and the next
start removes their rows. Runs inside a network namespace of its own (the service opens its
ports there). Exit status: 0 passed, 1 failed, 77 skipped (needs root, unshare, sqlite3).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
FOLDERS = 1500


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def stored_count(database):
    result = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", database, "SELECT COUNT(*) FROM ORVPlaylist WHERE Type=1024"],
                            capture_output=True, text=True)
    return int(result.stdout.strip() or -1) if result.returncode == 0 else -1


def start(program, env):
    service = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = service.stdout.readline()
    if "sharing media" not in line:
        raise RuntimeError("the service did not start: " + line + service.stderr.read())
    return service


def stop(service):
    service.send_signal(signal.SIGTERM)
    service.wait(timeout=60)


def wait_for_count(database, expected, seconds=120):
    deadline = time.monotonic() + seconds
    count = stored_count(database)
    while count != expected and time.monotonic() < deadline:
        time.sleep(0.2)
        count = stored_count(database)
    return count


def main():
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("sqlite3") is None:
        print("skipped: needs root, unshare and sqlite3")
        return SKIP
    if os.environ.get("ZORVAN_RECONCILE_NS") != "1":
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            print("skipped: unshare -n is not allowed here")
            return SKIP
        return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=dict(os.environ, ZORVAN_RECONCILE_NS="1")).returncode
    run(["ip", "link", "set", "lo", "up"])
    failures = []
    with tempfile.TemporaryDirectory(prefix="zorvan-reconcile-") as work:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for name in ("ZorvanService", "zorvanctl", "libBnxLog.so",
                 "libZorvanTagKit.so", "libZorvanImageKit.so"):
            shutil.copy2(os.path.join(sys.argv[1], name), bin_dir)
        program = os.path.join(bin_dir, "ZorvanService")
        env = dict(os.environ, ZORVAN_ROOT=os.path.join(work, "root"))
        media = os.path.join(work, "Media")
        os.makedirs(media)
        run([program, "-RegServer"], env=env)
        run([os.path.join(bin_dir, "zorvanctl"), "share", media], env=env)
        database = os.path.join(work, "root", "CommonDocuments", "Brennix", "Zorvan", "Zorvan.db")
        for i in range(FOLDERS):
            os.makedirs(os.path.join(media, "Album %04d" % i, "Disc 1" if i % 2 else "Extras"))
        expected = 2 * FOLDERS

        # Killed while it catches up: the database stays whole.
        service = start(program, env)
        deadline = time.monotonic() + 60
        while 0 >= stored_count(database) and time.monotonic() < deadline:
            time.sleep(0.01)
        service.kill()
        service.wait()
        killed_at = stored_count(database)
        check = run(["sqlite3", database, "PRAGMA integrity_check"]).stdout.strip()
        if check != "ok":
            failures.append("integrity_check after kill -9: " + check)

        # Started again, it stores the rest.
        service = start(program, env)
        count = wait_for_count(database, expected)
        stop(service)
        if count != expected:
            failures.append("after the second start %d folders are stored, not %d" % (count, expected))

        # Removed while stopped: gone at the next start, with what was stored below them.
        for i in range(0, FOLDERS, 2):
            shutil.rmtree(os.path.join(media, "Album %04d" % i))
        expected -= 2 * len(range(0, FOLDERS, 2))
        service = start(program, env)
        count = wait_for_count(database, expected)
        stop(service)
        if count != expected:
            failures.append("after removing half %d folders are stored, not %d" % (count, expected))
        check = run(["sqlite3", database, "PRAGMA integrity_check"]).stdout.strip()
        if check != "ok":
            failures.append("integrity_check at the end: " + check)
        print("killed with %d of %d stored; %s" % (killed_at, 2 * FOLDERS, "; ".join(failures) or "all stored as on disk"))
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
