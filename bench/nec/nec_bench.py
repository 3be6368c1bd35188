#!/usr/bin/env python3
"""nec_bench.py: a PAL DVD job through the NEC plug-in beside `ffmpeg -target pal-dvd`.

The source is 60 s (--seconds) of 720x576 testsrc at 25 fps with a 48 kHz stereo sine, MPEG-4 video
and PCM audio in AVI, made by ffmpeg. `convertjob` writes it as format 8 (PAL DVD) with AC3 at
192 kbit/s, which the engine factory hands to the NEC engine when the plug-in is in the program
folder (build/<preset>/bin/NEC/NECJgPlug.so); ffmpeg writes the same source with -target pal-dvd and
the same work: the rates, GOP, B-pictures, interlacing and aspect the NEC job gets from the
format. Both decode the same source with as many threads as the machine has, so the times compare
whole jobs.

Each pair runs --runs times, alternating which side goes first; the median time counts.
Printed: both times, the ratio convertjob / ffmpeg (target 1.2 or less), both sizes. The figures
also go to build/nec_bench.json.

Usage: bench/nec/nec_bench.py [--build DIR] [--seconds N] [--runs N]
Everything runs in a private ZORVAN_ROOT under /tmp, removed at the end.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import jobbench  # noqa: E402

TIME_TARGET = 1.2

OURS = ["--format", "8", "--vbitrate", "6000000", "--gop", "15", "--samplerate", "48000", "--channels", "2",
        "--acodec", "AC3", "--abitrate", "192000"]
# What the NEC job writes: MPEG-2 at a constant 6 Mbit/s, GOP 15 with the format's three
# B-pictures, interlaced top field first at 4:3, AC-3 at 192 kbit/s. The rate limits carry the
# stream specifier, as the target's own "minrate:v" and "maxrate:v" win over plain ones.
PEER = ["-target", "pal-dvd", "-b:v", "6000000", "-minrate:v", "6000000", "-maxrate:v", "6000000", "-g", "15",
        "-bf", "3", "-flags", "+ildct+ilme", "-top", "1", "-aspect", "4:3", "-c:a", "ac3", "-b:a", "192000"]


def main():
    args = jobbench.job_arguments(__doc__)

    jobbench.single_job(args, "pal-dvd.mpg", [os.path.join("NEC", "NECJgPlug.so")], "testsrc=size=720x576:rate=25",
                        48000, OURS, PEER, TIME_TARGET, "nec_bench.json", side="nec", shown="NEC")

if __name__ == "__main__":
    main()
