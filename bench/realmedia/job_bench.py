#!/usr/bin/env python3
"""job_bench.py: a RealMedia job through the RealMedia engine beside `ffmpeg -f rm`.

The source is 60 s (--seconds) of 1280x720 testsrc at 25 fps with a 44.1 kHz stereo sine, MPEG-4
video and PCM audio in AVI, made by ffmpeg. `convertjob` writes it as format 30 (RealMedia) with
the format's defaults: RealVideo 1.0 at 350 kbit/s with a key picture every 12 s (the video
parameters' default interval) and a rate buffer of one second, AC-3 at 128 kbit/s; the engine factory hands it to the RealMedia engine, whose
producer library (build/<preset>/bin/RealMedia/tools/encsession.so) encodes and writes the file.
ffmpeg writes the same source with the same work: rv10 at the same rate, GOP and rate buffer,
AC-3 at the same rate.
Both decode the same source, so the times compare whole jobs, and the sizes and PSNRs show that
the work was the same.

Each pair runs --runs times, alternating which side goes first; the median time counts.
Printed: both times, the ratio convertjob / ffmpeg (target 1.15 or less on one processor), both
sizes and PSNRs. The figures also go to build/realmedia_job_bench.json. Run it on one processor
with `taskset -c N` and on four.

Usage: bench/realmedia/job_bench.py [--build DIR] [--seconds N] [--runs N]
Everything runs in a private ZORVAN_ROOT under /tmp, removed at the end.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import jobbench  # noqa: E402

TIME_TARGET = 1.15

OURS = ["--format", "30"]
PEER = ["-c:v", "rv10", "-b:v", "350000", "-g", "300", "-bufsize", "350000", "-maxrate", "350000",
        "-c:a", "ac3", "-b:a", "128000", "-ar", "44100", "-ac", "2", "-f", "rm"]


def main():
    args = jobbench.job_arguments(__doc__)

    jobbench.single_job(args, "rv10-720p.rm", [os.path.join("RealMedia", "tools", "encsession.so")],
                        "testsrc=size=1280x720:rate=25", 44100, OURS, PEER, TIME_TARGET, "realmedia_job_bench.json")

if __name__ == "__main__":
    main()
