#!/usr/bin/env python3
"""psp_h264_bench.py: a PSP H.264 job through the QuickTime engine and the x264 adapter beside x264 run by hand.

The source is 60 s (--seconds) of 320x240 testsrc at 29.97 fps with a 48 kHz stereo sine, MPEG-4
video and PCM audio in AVI, made by ffmpeg. `convertjob` writes it as format 42 with H.264 video
(the pictures collected raw, encoded by <program folder>/x264/x264, joined with the AAC sound,
exported and rewritten for the PSP). The peer does the same work by hand: ffmpeg decodes the
pictures into a raw 320x240 full-range file, Debian's x264 encodes it with the job's options, and
`ffmpeg -c:v copy` muxes that with the sound encoded as AAC into an MP4 file.

Each pair runs --runs times, alternating which side goes first; the median time counts.
Printed: both times, the ratio convertjob / peer (target 1.15 or less), both sizes. The figures
also go to build/quicktime_psp_h264_bench.json.

Usage: bench/quicktime/psp_h264_bench.py [--build DIR] [--seconds N] [--runs N]
Everything runs in a private ZORVAN_ROOT under /tmp, removed at the end.
"""
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import jobbench  # noqa: E402

TIME_TARGET = 1.15
VIDEO_KBPS = 384
AUDIO_RATE = 128000
# The job's x264 options as the engine gives them and the adapter passes them on.
X264 = ["--pass", "1", "--bitrate", str(VIDEO_KBPS), "--subme", "5", "--keyint", "12", "--analyse", "none",
        "--direct", "none", "--me", "dia", "--threads", "1", "--fps", "29.97", "--bframes", "0",
        "--input-range", "pc", "--profile", "main", "--level", "2.1"]


def peer_script(source, scratch, out):
    raw, h264, stats = (os.path.join(scratch, n) for n in ("peer.yuv", "peer.264", "peer.stats"))
    q = shlex.quote
    return " && ".join([
        "ffmpeg -v error -nostdin -y -i %s -an -vf scale=320:240 -pix_fmt yuvj420p -f rawvideo %s" % (q(source), q(raw)),
        "x264 --quiet %s --stats %s --input-res 320x240 --output %s %s" % (" ".join(X264), q(stats), q(h264), q(raw)),
        "ffmpeg -v error -nostdin -y -r 30000/1001 -i %s -i %s -map 0:v -map 1:a -c:v copy -c:a aac -b:a %d -ar 48000 "
        "-ac 2 -f mp4 %s" % (q(h264), q(source), AUDIO_RATE, q(out)),
    ])


def main():
    args = jobbench.job_arguments(__doc__)
    jobbench.require(os.path.join(args.build, "bin", "convertjob"), os.path.join(args.build, "bin", "x264", "x264"),
                     os.path.join(args.build, "bin", "QuickTime", "libqtml.so"), "/usr/bin/x264")
    with jobbench.private_root(args.build, "quicktime_psp_h264_bench-") as (scratch, env):
        source = os.path.join(scratch, "src.avi")
        jobbench.make_source(source, "testsrc=size=320x240:rate=30000/1001", "sine=frequency=440:sample_rate=48000",
                             args.seconds, ["-c:v", "mpeg4", "-q:v", "3", "-c:a", "pcm_s16le"])
        ours_out = os.path.join(scratch, "ours.mp4")
        peer_out = os.path.join(scratch, "peer.mp4")
        ours = jobbench.ours_argv(args.build, source, ours_out,
                                  ["--format", "42", "--vcodec", "H.264", "--vbitrate", "%dk" % VIDEO_KBPS,
                                   "--abitrate", str(AUDIO_RATE // 1000) + "k", "--samplerate", "48000",
                                   "--channels", "2"])
        peer = ["sh", "-c", peer_script(source, scratch, peer_out)]
        ours_t, peer_t = jobbench.time_pair(ours, peer, env, args.runs)
        ours_b, peer_b = os.path.getsize(ours_out), os.path.getsize(peer_out)
    r = jobbench.ratio(ours_t, peer_t)
    load = os.getloadavg()[0]
    print("%-14s %9s %9s %6s %11s %11s" % ("job", "ours s", "x264 s", "ratio", "ours B", "x264 B"))
    print("%-14s %9.2f %9.2f %5.2fx%s %11d %11d" % ("psp-h264-%ds" % args.seconds, ours_t, peer_t, r,
                                                    "" if r <= TIME_TARGET else "!", ours_b, peer_b))
    print("target: time ratio <= %.2f (\"!\" marks a miss); load %.1f" % (TIME_TARGET, load))
    jobbench.write_report("quicktime_psp_h264_bench.json", {
        "seconds": args.seconds, "runs": args.runs, "load": load, "ours_seconds": ours_t, "peer_seconds": peer_t,
        "ratio": r, "time_ok": r <= TIME_TARGET, "ours_bytes": ours_b, "peer_bytes": peer_b})


if __name__ == "__main__":
    main()
