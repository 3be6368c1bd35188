#!/usr/bin/env python3
"""convert_bench.py: conversions by convertjob beside the ffmpeg CLI with the same settings.

Each row converts one 720p source (default 30 s of 1280x720 at 25 fps, MPEG-4 video and MP3
audio in AVI, made by ffmpeg) once through `convertjob` and once through `ffmpeg` with the same
encoders, bit rates, key-frame spacing and thread count (every encoder runs with as many threads
as the machine has, as the CLI does by default). `convertjob` reads with the DirectShow engine
and writes with the engine the factory picks for the format: the DirectShow engine's writers,
except for the DVD row, whose AC3 takes it to the NEC engine and its plug-in in the program
folder (build/<preset>/bin/NEC). Both sides decode the same source, so the times compare whole
jobs.

Each pair runs --runs times, alternating which side goes first, and the median time counts.
Printed per row: both times, the ratio convertjob / ffmpeg (target 1.15 or less), both sizes and
their difference (target within 5 %), and each side's picture quality as the PSNR of its output
against the source (ffmpeg's psnr filter, average over all planes; "-" for a row without
pictures). The figures also go to build/convert_bench.json. PSNR pairs the n-th picture of the
output with the n-th of the source rather than pictures of equal time: ffmpeg's AVI muxer leaves
an empty video chunk after the first picture of the MP3 source, which the job's time-stamp
corrector closes as it closes every gap, so pairing by time would compare neighbouring pictures.

Both sides take their thread counts from the processors the process may use, so the benchmark
measures one processor or four when started under `taskset -c N` or `taskset -c N-M`; the header
line says how many it saw.

Usage: bench/convert/convert_bench.py [--build DIR] [--seconds N] [--runs N] [--rows a,b,...]
Everything runs in a private ZORVAN_ROOT under /tmp, removed at the end.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import jobbench  # noqa: E402

TIME_TARGET = 1.15
SIZE_TARGET = 0.05

# name, output file, convertjob arguments, ffmpeg output arguments
ROWS = [
    ("avi-xvid-pcm", "out.avi",
     ["--format", "32", "--vcodec", "XviD MPEG-4 Codec", "--vbitrate", "2000000", "--gop", "12", "--acodec", "PCM"],
     ["-c:v", "libxvid", "-vtag", "XVID", "-b:v", "2000000", "-g", "12", "-c:a", "pcm_s16le"]),
    ("avi-xvid-mp2", "out.avi",
     ["--format", "32", "--vcodec", "XviD MPEG-4 Codec", "--vbitrate", "2000000", "--gop", "12",
      "--acodec", "MPEG Layer-2", "--abitrate", "192000"],
     ["-c:v", "libxvid", "-vtag", "XVID", "-b:v", "2000000", "-g", "12", "-c:a", "mp2", "-b:a", "192000"]),
    ("mkv-xvid-vorbis", "out.mkv",
     ["--format", "33", "--vcodec", "XviD MPEG-4 Codec", "--vbitrate", "2000000", "--gop", "12",
      "--acodec", "Vorbis Encoder", "--abitrate", "128000"],
     ["-c:v", "libxvid", "-b:v", "2000000", "-g", "12", "-c:a", "libvorbis", "-b:a", "128000"]),
    ("ogm-theora-vorbis", "out.ogm",
     ["--format", "37", "--vbitrate", "2000000", "--gop", "12", "--abitrate", "128000"],
     ["-f", "ogg", "-c:v", "libtheora", "-b:v", "2000000", "-g", "12", "-c:a", "libvorbis", "-b:a", "128000"]),
    ("flv-flv1-mp3", "out.flv",
     ["--format", "52", "--vbitrate", "800000", "--acodec", "PCM", "--abitrate", "128000"],
     ["-c:v", "flv1", "-b:v", "800000", "-sc_threshold", "1000000000", "-c:a", "libmp3lame", "-b:a", "128000",
      "-ar", "44100"]),
    # Windows Media: the profile's key-frame spacing is in seconds (3 s at 25 fps is 75 frames); a
    # constant-rate stream is held to its rate over a buffer of three seconds.
    ("wmv-wmv2-wma2", "out.wmv",
     ["--format", "35", "--vbitrate", "2000000", "--gop", "3", "--abitrate", "128000", "--samplerate", "44100"],
     ["-c:v", "wmv2", "-b:v", "2000000", "-maxrate", "2000000", "-bufsize", "6000000", "-g", "75",
      "-c:a", "wmav2", "-b:a", "128000", "-ar", "44100"]),
    # PAL DVD beside ffmpeg's own target, written by the NEC plug-in (a DVD job with AC3):
    # MPEG-2 at a constant 6 Mbit/s with GOP 15 and the format's three B-pictures, interlaced
    # top field first (the format's default field order) at 4:3, AC-3 at 448 kbit/s, in a DVD
    # program stream. The rate limits carry the stream specifier: the target sets "minrate:v" 0
    # and "maxrate:v" 9000000, and those win over plain -minrate and -maxrate, which left the
    # peer at a variable rate some 7 % under the nominal one. The 1280x720 source is scaled to
    # 720x576 on both sides: the job chooses the PAL picture for a source of no DVD size.
    ("dvd-pal-ac3", "out.mpg",
     ["--format", "8", "--vbitrate", "6000000", "--gop", "15", "--samplerate", "48000",
      "--channels", "2", "--acodec", "AC3", "--abitrate", "448000"],
     ["-target", "pal-dvd", "-b:v", "6000000", "-minrate:v", "6000000", "-maxrate:v", "6000000", "-g", "15", "-bf", "3",
      "-flags", "+ildct+ilme", "-top", "1", "-aspect", "4:3", "-c:a", "ac3", "-b:a", "448000"]),
    ("mp3-128k", "out.mp3",
     ["--format", "11", "--abitrate", "128000"],
     ["-vn", "-c:a", "libmp3lame", "-b:a", "128000"]),
]


# Rows that convertjob writes through the NEC plug-in.
NEC_ROWS = ("dvd-pal-ac3",)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=jobbench.DEFAULT_BUILD)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", default="", help="comma-separated row names (default: all)")
    args = parser.parse_args()

    wanted = [r for r in args.rows.split(",") if r]
    rows = [r for r in ROWS if not wanted or r[0] in wanted]
    if not rows:
        sys.exit("no such row; rows: " + ", ".join(r[0] for r in ROWS))
    jobbench.require(os.path.join(args.build, "bin", "convertjob"))
    if any(r[0] in NEC_ROWS for r in rows):
        # Without the plug-in the DVD job goes to the DirectShow engine, which is other work.
        jobbench.require(os.path.join(args.build, "bin", "NEC", "NECJgPlug.so"))

    with jobbench.private_root(args.build, "convert-bench-") as (scratch, env):
        source = os.path.join(scratch, "src.avi")
        jobbench.make_source(source, "testsrc2=size=1280x720:rate=25", "sine=frequency=440:sample_rate=44100",
                             args.seconds, ["-c:v", "mpeg4", "-q:v", "3", "-c:a", "libmp3lame", "-b:a", "192k"])
        results = []
        processors = len(os.sched_getaffinity(0))
        print("%d processor%s" % (processors, "" if processors == 1 else "s"))
        print("%-18s %9s %9s %6s %11s %11s %7s %7s %7s" % ("row", "ours s", "ffmpeg s", "ratio", "ours B", "ffmpeg B",
                                                          "size", "ours dB", "ffm dB"))
        for name, out, ours_args, peer_args in rows:
            ours_out = os.path.join(scratch, "ours-" + out)
            peer_out = os.path.join(scratch, "peer-" + out)
            ours_t, peer_t = jobbench.time_pair(jobbench.ours_argv(args.build, source, ours_out, ours_args),
                                                jobbench.peer_argv(source, peer_out, peer_args), env, args.runs)
            ours_b, peer_b = os.path.getsize(ours_out), os.path.getsize(peer_out)
            ratio = jobbench.ratio(ours_t, peer_t)
            size = (ours_b - peer_b) / peer_b if peer_b > 0 else float("inf")
            ours_db, peer_db = jobbench.psnr(ours_out, source), jobbench.psnr(peer_out, source)
            results.append({"row": name, "ours_seconds": ours_t, "ffmpeg_seconds": peer_t, "ratio": ratio,
                            "ours_bytes": ours_b, "ffmpeg_bytes": peer_b, "size_difference": size,
                            "ours_psnr": ours_db, "ffmpeg_psnr": peer_db,
                            "time_ok": ratio <= TIME_TARGET, "size_ok": abs(size) <= SIZE_TARGET})
            print("%-18s %9.2f %9.2f %5.2fx%s %11d %11d %+6.1f%%%s %7s %7s" % (
                name, ours_t, peer_t, ratio, "" if ratio <= TIME_TARGET else "!", ours_b, peer_b, 100 * size,
                "" if abs(size) <= SIZE_TARGET else "!", jobbench.shown_psnr(ours_db), jobbench.shown_psnr(peer_db)))
            sys.stdout.flush()
    load = os.getloadavg()[0]
    print("targets: time ratio <= %.2f, size within %d %% (\"!\" marks a miss); load %.1f"
          % (TIME_TARGET, int(SIZE_TARGET * 100), load))
    jobbench.write_report("convert_bench.json", {"seconds": args.seconds, "runs": args.runs, "load": load,
                                                 "processors": processors, "rows": results})


if __name__ == "__main__":
    main()
