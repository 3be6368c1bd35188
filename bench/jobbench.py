"""jobbench.py: what the benchmarks that time `convertjob` beside the ffmpeg CLI share.

A private ZORVAN_ROOT under /tmp with the build's stand-in files of the system folder, the source
made by ffmpeg, both sides run in turns (the side that goes first alternates) with the median
time counting, and the figures written as JSON under build/.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BUILD = os.path.join(TOP, "build", "default")


def job_arguments(doc):
    """The options every job benchmark takes (--build, --seconds, --runs), parsed; `doc` is the
    benchmark's docstring, whose first line describes it."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--build", default=DEFAULT_BUILD)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--runs", type=int, default=3)
    return parser.parse_args()


def run(argv, env=None):
    """Runs argv to its end and answers the seconds it took; a failure ends the benchmark."""
    start = time.monotonic()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, timeout=1800)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), result.stderr.decode(errors="replace")[-2000:]))
    return elapsed


def require(*paths):
    for path in paths:
        if not os.path.exists(path):
            sys.exit("%s is missing: build the %s target first" % (path, os.path.basename(path).split(".")[0]))


@contextmanager
def private_root(build, prefix):
    """Yields (scratch folder, environment for convertjob); the folder goes at the end."""
    scratch = tempfile.mkdtemp(prefix=prefix)
    try:
        env = dict(os.environ, ZORVAN_ROOT=os.path.join(scratch, "root"))
        os.makedirs(os.path.join(env["ZORVAN_ROOT"], "System32"))
        # The build's stand-in files of the system folder, as an installed system would have them.
        standins = os.path.join(build, "bin", "system32")
        for name in os.listdir(standins) if os.path.isdir(standins) else []:
            shutil.copy(os.path.join(standins, name), os.path.join(env["ZORVAN_ROOT"], "System32", name))
        yield scratch, env
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def make_source(path, video, audio, seconds, codecs):
    """An AVI of `seconds` from the lavfi sources `video` and `audio` (stereo), encoded with `codecs`."""
    run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "%s:d=%d" % (video, seconds),
         "-f", "lavfi", "-i", "%s:d=%d" % (audio, seconds), "-ac", "2"] + codecs + [path])


def ours_argv(build, source, out, args):
    return [os.path.join(build, "bin", "convertjob"), source, out] + args + ["--quiet"]


def peer_argv(source, out, args):
    # As many threads as the machine has for decoding and encoding, as convertjob's encoders run.
    return ["ffmpeg", "-v", "error", "-nostdin", "-y", "-threads", "0", "-i", source] + args + ["-threads", "0", out]


def time_pair(ours, peer, env, runs):
    """Runs both sides `runs` times, alternating which goes first; answers their median seconds."""
    ours_times, peer_times = [], []
    for i in range(runs):
        order = [(ours, ours_times, env), (peer, peer_times, None)]
        if i % 2:
            order.reverse()
        for argv, times, run_env in order:
            times.append(run(argv, run_env))
    return statistics.median(ours_times), statistics.median(peer_times)


def psnr(output, source):
    """The average PSNR in dB of output's pictures against source's, or None without pictures.
    The n-th picture of each is paired: both get one time base first, as a picture number is a
    time only in a shared base (an RM file's milliseconds against the source's 1/25 paired
    pictures 40 apart)."""
    result = subprocess.run(["ffmpeg", "-v", "info", "-nostdin", "-i", output, "-i", source, "-lavfi",
                             "[0:v]settb=AVTB,setpts=N[a];[1:v]settb=AVTB,setpts=N[b];[a][b]psnr", "-f", "null", "-"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800)
    found = re.findall(r"PSNR .*? average:(inf|[0-9.]+)", result.stderr.decode(errors="replace"))
    return float(found[-1]) if result.returncode == 0 and found else None


def shown_psnr(value):
    return "%.2f" % value if value is not None else "-"


def ratio(ours, peer):
    return ours / peer if peer > 0 else float("inf")


def write_report(name, figures):
    report = os.path.join(TOP, "build", name)
    os.makedirs(os.path.dirname(report), exist_ok=True)
    with open(report, "w") as f:
        json.dump(figures, f, indent=1)


def single_job(args, job, needs, video, audio_rate, ours_args, peer_args, target, report, side="ours", shown="ours"):
    """One job through convertjob beside ffmpeg doing the same work: the source is args.seconds of
    the lavfi `video` with a stereo sine at `audio_rate` (MPEG-4 and PCM in AVI), `job` names the
    row and the output's extension after its last "."; `needs` the program-folder files the job's
    road requires. Prints both times, the ratio against `target`, both sizes and both PSNRs against
    the source (equal work means equal size and quality); the figures go to build/`report`, keyed
    "<side>_seconds", "<side>_bytes" and "<side>_psnr" for ours."""
    require(os.path.join(args.build, "bin", "convertjob"), *[os.path.join(args.build, "bin", n) for n in needs])
    name, extension = job.rsplit(".", 1)
    with private_root(args.build, report.split(".")[0] + "-") as (scratch, env):
        source = os.path.join(scratch, "src.avi")
        make_source(source, video, "sine=frequency=440:sample_rate=%d" % audio_rate, args.seconds,
                    ["-c:v", "mpeg4", "-q:v", "3", "-c:a", "pcm_s16le"])
        ours_out = os.path.join(scratch, "ours." + extension)
        peer_out = os.path.join(scratch, "peer." + extension)
        ours_t, peer_t = time_pair(ours_argv(args.build, source, ours_out, ours_args),
                                   peer_argv(source, peer_out, peer_args), env, args.runs)
        ours_b, peer_b = os.path.getsize(ours_out), os.path.getsize(peer_out)
        ours_db, peer_db = psnr(ours_out, source), psnr(peer_out, source)
    r = ratio(ours_t, peer_t)
    load = os.getloadavg()[0]
    print("%-14s %9s %9s %6s %11s %11s %8s %8s" % ("job", shown + " s", "ffmpeg s", "ratio", shown + " B", "ffmpeg B",
                                                  shown + " dB", "ffmpeg dB"))
    print("%-14s %9.2f %9.2f %5.2fx%s %11d %11d %8s %8s" % ("%s-%ds" % (name, args.seconds), ours_t, peer_t, r,
                                                            "" if r <= target else "!", ours_b, peer_b,
                                                            shown_psnr(ours_db), shown_psnr(peer_db)))
    print("target: time ratio <= %.2f (\"!\" marks a miss); load %.1f" % (target, load))
    write_report(report, {
        "seconds": args.seconds, "runs": args.runs, "load": load, side + "_seconds": ours_t, "ffmpeg_seconds": peer_t,
        "ratio": r, "time_ok": r <= target, side + "_bytes": ours_b, "ffmpeg_bytes": peer_b,
        side + "_psnr": ours_db, "ffmpeg_psnr": peer_db, "processors": sorted(os.sched_getaffinity(0))})
