#!/usr/bin/python3
"""The player beside mpv on a 1080p H.264 + sine Matroska file (30 s, testsrc2, libx264), same run.

  (a) start-up: process start to the first picture the video renderer presents (ours with
      ZORVAN_BENCH_EXIT_ON_FIRST_FRAME, offscreen) beside
      `mpv --no-config --vo=null --ao=null --frames=1`; median of 5. Target: within 1.5x.
  (b) CPU seconds (user + system of the process) over 20 s of real-time playback: ours offscreen
      with the renderer's null sink (ZORVAN_BENCH_NULL_SINK) and SDL_AUDIODRIVER=dummy, beside
      `mpv --no-config --vo=null --ao=null --length=20`. Target: within 1.2x.
  (c) report only, on a private X display (Xvfb, no TCP): ours painting the video widget beside
      `mpv --no-config --vo=x11 --ao=null --length=20`, CPU seconds over 20 s.

Usage: player_bench.py BUILD/bin/ZorvanMediaPlayer [--keep FILE]
Each run of ours gets a ZORVAN_ROOT of its own, so no instance hands its file to another.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def run_timed(argv, env, limit):
    """Runs argv, killed after `limit` seconds. (wall seconds, CPU seconds of the process)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        # Reaped here, not by Popen, so that its resource use is read with it.
        pid, _, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.monotonic() - start >= limit:
            os.kill(proc.pid, signal.SIGKILL)
            _, _, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.005)
    proc.returncode = 0   # already reaped
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    player = os.path.realpath(sys.argv[1])
    for tool in ("ffmpeg", "mpv"):
        if not shutil.which(tool):
            print("missing " + tool)
            return 1
    work = tempfile.mkdtemp(prefix="player_bench.")
    try:
        media = os.path.join(work, "h264-1080p.mkv")
        print("making 30 s of 1080p H.264 + sine in Matroska...", flush=True)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:d=30",
                        "-f", "lavfi", "-i", "sine=d=30", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", media], check=True)

        runs = [0]

        def ours_env(extra, display=None):
            runs[0] += 1
            root = os.path.join(work, "root%d" % runs[0])
            os.makedirs(root)
            env = dict(os.environ, ZORVAN_ROOT=root, SDL_AUDIODRIVER="dummy", **extra)
            if display:
                env.update(QT_QPA_PLATFORM="xcb", DISPLAY=display)
            else:
                env["QT_QPA_PLATFORM"] = "offscreen"
            return env

        # (a) start-up to the first picture
        ours_a = [run_timed([player, media], ours_env({"ZORVAN_BENCH_EXIT_ON_FIRST_FRAME": "1"}), 60)[0] for _ in range(5)]
        mpv_a = [run_timed(["mpv", "--no-config", "--vo=null", "--ao=null", "--frames=1", media], dict(os.environ), 60)[0]
                 for _ in range(5)]
        a_ours, a_mpv = statistics.median(ours_a), statistics.median(mpv_a)

        # (b) CPU over 20 s of real-time playback, headless
        _, b_ours = run_timed([player, media], ours_env({"ZORVAN_BENCH_NULL_SINK": "1"}), 20)
        _, b_mpv = run_timed(["mpv", "--no-config", "--vo=null", "--ao=null", "--length=20", media], dict(os.environ), 60)

        print("%-58s %8.3f s" % ("(a) ours, start to first picture (median of 5)", a_ours))
        print("%-58s %8.3f s" % ("(a) mpv --vo=null --frames=1 (median of 5)", a_mpv))
        print("(a) ratio ours / mpv: %.2f (target 1.5 or less)" % (a_ours / a_mpv))
        print("%-58s %8.2f s CPU" % ("(b) ours, 20 s offscreen, null sink, SDL dummy audio", b_ours))
        print("%-58s %8.2f s CPU" % ("(b) mpv --vo=null --ao=null --length=20", b_mpv))
        print("(b) ratio ours / mpv: %.2f (target 1.2 or less)" % (b_ours / b_mpv))

        # (c) painting on an X display, report only
        if shutil.which("Xvfb"):
            rfd, wfd = os.pipe()
            # -noreset: without it the server resets whenever its last client leaves, and the
            # second client (mpv after ours) connecting during that reset is closed at once.
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-noreset",
                                     "-screen", "0", "1920x1080x24"],
                                    pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(wfd)
            # The read end stays open while Xvfb runs: Xvfb writes the display number to it again
            # later and, finding it closed, exits; every client after that fails to connect.
            display = ":" + os.read(rfd, 64).decode().strip()
            try:
                c_ours_wall, c_ours = run_timed([player, media], ours_env({}, display), 20)
                c_mpv_wall, c_mpv = run_timed(["mpv", "--no-config", "--vo=x11", "--ao=null", "--length=20", media],
                                              dict(os.environ, DISPLAY=display), 60)
                # A client that ended early (no display, a failed start) painted nothing: its
                # CPU seconds are no painting figure.
                if c_ours_wall < 19 or c_mpv_wall < 19:
                    print("(c) void: ours ran %.1f s, mpv %.1f s of the 20 s (did the display go away?)"
                          % (c_ours_wall, c_mpv_wall))
                else:
                    print("%-58s %8.2f s CPU" % ("(c) ours painting under Xvfb, 20 s (report only)", c_ours))
                    print("%-58s %8.2f s CPU" % ("(c) mpv --vo=x11 under Xvfb, 20 s (report only)", c_mpv))
                    print("(c) ratio ours / mpv: %.2f" % (c_ours / c_mpv))
            finally:
                xvfb.terminate()
                xvfb.wait()
                os.close(rfd)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
