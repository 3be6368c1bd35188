#!/usr/bin/python3
"""The streaming phase of peer_bench.py alone, for one server at a time.

Usage (as root): taskset -c CORES bench/peer/stream_only.py {ours,peer} [--clients N] [--runs N]

Runs inside a network namespace of its own as peer_bench.py does, shares a tree holding the
large file (built once and kept in --tree), finds the file's address by a walk and prints the
median of --runs transfers of the whole file to --clients clients at once, as JSON. Server
and clients inherit the processor set of the command: pin both to the same cores with
taskset and alternate the two servers, so that the load of the machine falls on both alike.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_bench as pb  # noqa: E402


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server", choices=("ours", "peer"))
    parser.add_argument("--bin", default=os.path.join(pb.REPO, "build/default/bin"))
    parser.add_argument("--tree", default="/tmp/zorvan_stream_tree", help="kept between runs")
    parser.add_argument("--work", default=None, help="the server's folders (default: a temporary one)")
    parser.add_argument("--stream-mib", type=int, default=1024)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args(argv)
    if not os.environ.get(pb.NAMESPACE_MARK):
        if os.geteuid() != 0:
            sys.exit("stream_only: run it as root: it needs a network namespace of its own (unshare -n)")
        env = dict(os.environ, **{pb.NAMESPACE_MARK: os.readlink("/proc/self/ns/net")})
        return subprocess.call(["unshare", "-n", "--", "/usr/bin/python3", os.path.abspath(__file__)] + argv, env=env)
    pb.set_up_loopback()

    sizes = argparse.Namespace(mp3=1, photos=1, videos=1, stream_mib=args.stream_mib, photo_size="800x600")
    tree = os.path.abspath(args.tree)
    os.makedirs(tree, exist_ok=True)
    pb.build_tree(tree, sizes)
    work = args.work or os.path.join(pb.tempfile.mkdtemp(prefix="stream_only."), args.server)
    server = pb.Ours(work, os.path.abspath(args.bin)) if args.server == "ours" else pb.Peer(work)
    server.start(tree)
    try:
        url = server.wait_for_description(time.monotonic() + 60)
        deadline = time.monotonic() + 60
        while True:
            walked = pb.walk(pb.Browser(url))
            if "stream" in walked["seen"]["video"]:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("%s: the large file did not show in a walk" % server.name)
            time.sleep(0.2)
        stream = max(walked["seen"]["video"]["stream"]["res"], key=lambda r: r[1])
        size = os.path.getsize(os.path.join(tree, "Videos/Large/stream.mp4"))
        pb.stream_phase(stream[0], size, args.clients)   # the file into the page cache
        runs = sorted(pb.stream_phase(stream[0], size, args.clients)["gb_per_s"] for _ in range(args.runs))
        print(json.dumps({"server": server.name, "clients": args.clients, "gb_per_s": runs[len(runs) // 2],
                          "runs": [round(r, 2) for r in runs], "cpus": sorted(os.sched_getaffinity(0))}))
    finally:
        server.stop()
        if not args.work:
            pb.shutil.rmtree(os.path.dirname(work), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
