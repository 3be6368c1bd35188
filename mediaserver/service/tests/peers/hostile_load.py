#!/usr/bin/python3
"""One host hoards connections while another keeps being served.

Usage: hostile_load.py BIN_DIR [SECONDS]

Runs ZorvanService (from BIN_DIR, with zorvanctl and its log library) inside a network
namespace of its own with a descriptor limit of 1,024, joined to a second namespace by a veth
pair. From one address of the second namespace an attacker holds 2,000 connections to the
media server's port and the device host's port (idle ones, ones that send their headers a
byte at a time, ones that send half a body), reconnecting what the service closes. From
another address a client keeps asking for a media file and for a Browse. Every request of the
client must be answered, its 99th percentile under a second; once the attacker has gone the
service's descriptor count must come back to what it was before the attack.

Exit status: 0 passed, 1 failed, 77 skipped (needs root, unshare, ip, prlimit, nsenter, ffmpeg).
Everything stays inside namespaces this script makes; every loop is bounded in time.
"""
import json
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests",
                                "support"))
import raw_http  # noqa: E402

SKIP = 77
SERVICE_ADDRESS = "10.232.0.1"
ATTACKER_ADDRESS = "10.232.0.2"
CLIENT_ADDRESS = "10.232.0.3"
MEDIA_PORT = 50000
HOST_PORT = 2869
HELD = 2000
CDS = raw_http.CDS


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# ---- In the client namespace ----

def http_exchange(host, port, request, source, timeout=5.0):
    """Sends one request on a new connection from `source`; returns (status, body)."""
    status, _, body = raw_http.exchange(host, port, request, source, timeout)
    return status, body


def soap_browse(control, object_id, flag="BrowseDirectChildren"):
    url, request = raw_http.browse_request(control, object_id, flag)
    return http_exchange(url.hostname, url.port, request, CLIENT_ADDRESS)


def client_main(control, watch_id, seconds):
    """Finds the media file's URL, then asks for it and for a Browse until the time is up."""
    status, body = soap_browse(control, watch_id)
    if status != 200:
        print(json.dumps({"error": "browse of the watch folder answered %d" % status}))
        return 1
    result = ET.fromstring(body).find(".//Result").text
    res = ET.fromstring(result).find(".//{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}res").text
    media = urllib.parse.urlsplit(res)
    get = ("GET %s HTTP/1.1\r\nHost: %s\r\nRange: bytes=0-65535\r\nConnection: close\r\n\r\n"
           % (media.path, media.netloc)).encode()
    latencies = []
    failures = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for kind in ("GET", "Browse"):
            start = time.monotonic()
            try:
                if kind == "GET":
                    status, _ = http_exchange(media.hostname, media.port, get, CLIENT_ADDRESS)
                    ok = status in (200, 206)
                else:
                    status, _ = soap_browse(control, watch_id)
                    ok = status == 200
            except OSError as error:
                status, ok = str(error), False
            latencies.append(time.monotonic() - start)
            if not ok:
                failures.append("%s: %s" % (kind, status))
        time.sleep(0.05)
    latencies.sort()
    print(json.dumps({"requests": len(latencies), "failures": failures[:20], "failed": len(failures),
                      "p50": latencies[len(latencies) // 2],
                      "p99": latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]}))
    return 0


def attacker_main(seconds):
    """Holds HELD connections of three kinds, reconnecting (at a bounded rate) what closes."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (HELD + 1024, HELD + 1024))
    selector = selectors.DefaultSelector()
    held = {}
    opened = 0
    deadline = time.monotonic() + seconds

    def open_one(index):
        nonlocal opened
        kind = index % 3
        port = MEDIA_PORT if index % 2 == 0 else HOST_PORT
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((ATTACKER_ADDRESS, 0))
        s.setblocking(False)
        s.connect_ex((SERVICE_ADDRESS, port))
        opened += 1
        held[s.fileno()] = (s, kind, index)
        selector.register(s, selectors.EVENT_READ)
        if kind == 1:
            pending = b"GET /upnphost/x HTTP/1.1\r\nHost: h\r\n"
        elif kind == 2:
            pending = b"POST /upnphost/x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + b"x" * 10
        else:
            pending = b""
        if pending:
            try:
                s.send(pending)
            except OSError:
                pass

    next_trickle = time.monotonic() + 2
    index = 0
    started = time.monotonic()
    while time.monotonic() < deadline:
        # At most 400 new connections a second: the first 2,000 in five seconds.
        allowed = int((time.monotonic() - started) * 400) + 40
        while len(held) < HELD and opened < allowed:
            open_one(index)
            index += 1
        for key, _ in selector.select(timeout=0.1):
            s, kind, i = held.get(key.fd, (None, None, None))
            if s is None:
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                selector.unregister(s)
                del held[key.fd]
                s.close()
        if time.monotonic() >= next_trickle:
            next_trickle = time.monotonic() + 2
            for s, kind, _ in list(held.values()):
                if kind in (1, 2):
                    try:
                        s.send(b"X" if kind == 1 else b"y")
                    except OSError:
                        pass
    print(json.dumps({"opened": opened, "held_at_end": len(held)}))
    for s, _, _ in held.values():
        s.close()
    return 0


# ---- In the service namespace ----

def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--client":
        return client_main(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    if len(sys.argv) >= 2 and sys.argv[1] == "--attacker":
        return attacker_main(float(sys.argv[2]))
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    needed = ["unshare", "ip", "prlimit", "nsenter", "ffmpeg", "sqlite3"]
    if os.geteuid() != 0 or any(shutil.which(tool) is None for tool in needed):
        print("skipped: needs root and " + ", ".join(needed))
        return SKIP
    if os.environ.get("ZORVAN_HOSTILE_NS") != "1":
        env = dict(os.environ, ZORVAN_HOSTILE_NS="1")
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0:
            print("skipped: unshare -n is not allowed here")
            return SKIP
        return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode
    bin_dir = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 25.0
    with tempfile.TemporaryDirectory(prefix="zorvan-hostile-") as work:
        return attack(bin_dir, seconds, work)


def attack(bin_dir, seconds, work):
    run(["ip", "link", "set", "lo", "up"])
    peer = subprocess.Popen(["unshare", "-n", "sleep", str(int(seconds) + 240)])
    service = None
    try:
        own = os.readlink("/proc/self/ns/net")
        for _ in range(200):
            if os.readlink("/proc/%d/ns/net" % peer.pid) != own:
                break
            time.sleep(0.01)
        run(["ip", "link", "add", "zvh0", "type", "veth", "peer", "name", "zvh1"])
        run(["ip", "link", "set", "zvh1", "netns", str(peer.pid)])
        run(["ip", "addr", "add", SERVICE_ADDRESS + "/24", "dev", "zvh0"])
        run(["ip", "link", "set", "zvh0", "up"])
        inside = ["nsenter", "-t", str(peer.pid), "-n"]
        for step in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", ATTACKER_ADDRESS + "/24", "dev", "zvh1"],
                     ["ip", "addr", "add", CLIENT_ADDRESS + "/24", "dev", "zvh1"], ["ip", "link", "set", "zvh1", "up"]):
            run(inside + step)

        # The program, its root and a shared folder with one song.
        program = os.path.join(work, "bin")
        os.makedirs(program)
        for name in ("ZorvanService", "zorvanctl", "libBnxLog.so",
                 "libZorvanTagKit.so", "libZorvanImageKit.so"):
            shutil.copy2(os.path.join(bin_dir, name), program)
        root = os.path.join(work, "root")
        media = os.path.join(work, "Media")
        os.makedirs(media)
        run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-q:a", "5",
             os.path.join(media, "tone.mp3")])
        env = dict(os.environ, ZORVAN_ROOT=root)
        run([os.path.join(program, "ZorvanService"), "-RegServer"], env=env)
        settings = os.path.join(root, "CommonDocuments", "Brennix", "Zorvan", "ORVSettings.ini")
        run([os.path.join(program, "zorvanctl"), "share", media], env=env)
        with open(settings) as f:
            text = f.read()
        added = "Interface=%s\nPort=%d\n" % (SERVICE_ADDRESS, MEDIA_PORT)
        text = text.replace("[DB]\n", "[DB]\n" + added, 1) if "[DB]\n" in text else text + "\n[DB]\n" + added
        with open(settings, "w") as f:
            f.write(text)
        database = os.path.join(os.path.dirname(settings), "Zorvan.db")
        watch_number = run(["sqlite3", database, "SELECT ID FROM ORVPlaylist WHERE Type=512 AND FolderPath='%s'"
                            % media.replace("'", "''")]).stdout.strip()

        service = subprocess.Popen(["prlimit", "--nofile=1024:1024", os.path.join(program, "ZorvanService")],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = service.stdout.readline()
        match = re.search(r"description is at (http://\S+)", line)
        if not match:
            print("the service did not start: " + line + service.stderr.read())
            return 1
        description = match.group(1).replace("127.0.0.1", SERVICE_ADDRESS)
        service_pid = service.pid
        # prlimit runs the program in its own place: the pid is the service's.
        with urllib_open(description) as answer:
            tree = ET.fromstring(answer.read())
        ns = {"d": "urn:schemas-upnp-org:device-1-0"}
        control = None
        for node in tree.iterfind(".//d:service", ns):
            if node.findtext("d:serviceType", namespaces=ns) == CDS:
                control = urllib.parse.urljoin(description, node.findtext("d:controlURL", namespaces=ns))
        watch_id = "bnx-wf:%s:%s" % (watch_number, media)

        client = inside + [sys.executable, os.path.abspath(__file__), "--client", control, watch_id]
        # A round without the attack: the descriptors the service keeps open anyway.
        warm = run(client + ["2"])
        baseline = fd_count(service_pid)
        attacker = subprocess.Popen(inside + [sys.executable, os.path.abspath(__file__), "--attacker",
                                              str(seconds + 5)], stdout=subprocess.PIPE, text=True)
        time.sleep(5)   # the attacker's connections build up
        during = fd_count(service_pid)
        measured = json.loads(run(client + [str(seconds)]).stdout)
        attack_report = json.loads(attacker.communicate(timeout=seconds + 60)[0])
        settled = None
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            settled = fd_count(service_pid)
            if settled <= baseline:
                break
            time.sleep(0.2)
        report = {"baseline_fds": baseline, "fds_during": during, "fds_after": settled, "client": measured,
                  "attacker": attack_report, "warm_up": json.loads(warm.stdout)}
        print(json.dumps(report, indent=1))
        ok = (measured["failed"] == 0 and measured["requests"] > 0 and measured["p99"] < 1.0
              and settled is not None and settled <= baseline and during < 1024)
        print("%d passed, %d failed" % (1 if ok else 0, 0 if ok else 1))
        return 0 if ok else 1
    finally:
        if service and service.poll() is None:
            service.terminate()
            try:
                service.wait(timeout=30)
            except subprocess.TimeoutExpired:
                service.kill()
        peer.kill()
        peer.wait()


def urllib_open(url):
    import urllib.request
    return urllib.request.urlopen(url, timeout=10)


if __name__ == "__main__":
    sys.exit(main())
