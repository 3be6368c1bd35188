#!/usr/bin/env python3
"""writer_bench.py: an MP4 job through the QuickTime engine beside `ffmpeg -f mp4`.

The source is 60 s (--seconds) of 1280x720 testsrc at 25 fps with a 44.1 kHz stereo sine, MPEG-4
video and PCM audio in AVI, made by ffmpeg. `convertjob` writes it as format 17 (MPEG-4 file),
which the engine factory hands to the QuickTime engine (a movie written through the toolbox
library and exported as MP4); ffmpeg writes the same source with `-c:v mpeg4 -c:a aac -f mp4` at
the same video and audio rates and the job's key-frame interval (24 pictures; ffmpeg's own is 12,
and twice the key frames is more work and a larger file). Both decode the same source, so the
times compare whole jobs, and the sizes and PSNRs show that the work was the same.

Each pair runs --runs times, alternating which side goes first; the median time counts.
Printed: both times, the ratio convertjob / ffmpeg (target 1.15 or less on one processor), both
sizes and PSNRs. The figures also go to build/quicktime_writer_bench.json. Run it on one processor
with `taskset -c N` (a user converting on a laptop) and on four.

Usage: bench/quicktime/writer_bench.py [--build DIR] [--seconds N] [--runs N]
Everything runs in a private ZORVAN_ROOT under /tmp, removed at the end.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import jobbench  # noqa: E402

TIME_TARGET = 1.15
VIDEO_RATE = 2000000
AUDIO_RATE = 128000

OURS = ["--format", "17", "--vbitrate", str(VIDEO_RATE),
        "--abitrate", str(AUDIO_RATE), "--samplerate", "44100", "--channels", "2"]
PEER = ["-c:v", "mpeg4", "-b:v", str(VIDEO_RATE), "-g", "24", "-c:a", "aac", "-b:a", str(AUDIO_RATE), "-ar", "44100", "-ac", "2",
        "-f", "mp4"]


def main():
    args = jobbench.job_arguments(__doc__)

    jobbench.single_job(args, "mp4-720p.mp4", [os.path.join("QuickTime", "libqtml.so")],
                        "testsrc=size=1280x720:rate=25", 44100, OURS, PEER, TIME_TARGET, "quicktime_writer_bench.json")

if __name__ == "__main__":
    main()
