#!/usr/bin/python3
"""Time to list a 10,000-item container: the browser's control point (cdsbrowse) against a
GUPnP 1.6 control point with GUPnP-AV parsing, on MiniDLNA and on ZorvanService.

Usage (as root, from anywhere):
    bench/controlpoint/cp_bench.py [--bin build/default/bin] [--items 10000] [--runs 3] [--json FILE]

In one run and inside one network namespace of its own (unshare -n, loopback up with multicast
and a route for 224.0.0.0/4; nothing can reach another address) it makes a folder of N copies
of a short tagged MP3, starts MiniDLNA sharing it and ZorvanService sharing it, finds the
container of the N items on each, and lists it with both clients the same way: BrowseMetadata,
then BrowseDirectChildren asking for 10 first and then for as many as the last reply returned,
never beyond TotalMatches, every Result parsed into records. Each client reports the seconds of
its paging (discovery and process start left out) and the requests it sent; the best of --runs
is kept. Prints a table with the ratio ours/GUPnP (goal: at most 1.1) and writes JSON.
Not part of CTest: it needs root, minidlna and python3-gi.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

NAMESPACE_MARK = "ZORVAN_CP_BENCH_NAMESPACE"
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MINIDLNA_PORT = 8200
ZORVAN_PORT = 50000

GUPNP_CLIENT = r'''
import json, sys, time
import gi
gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GObject, GUPnP, GUPnPAV

location, object_id = sys.argv[1], sys.argv[2]
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
gi.require_version("GSSDP", "1.6")
from gi.repository import GSSDP
context = GUPnP.Context.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
loop = GLib.MainLoop()
found = {}

def on_proxy(_cp, proxy):
    if proxy.get_location() == location and "proxy" not in found:
        found["proxy"] = proxy
        loop.quit()

cp = GUPnP.ControlPoint.new(context, CDS)
cp.connect("service-proxy-available", on_proxy)
cp.set_active(True)
GLib.timeout_add_seconds(20, loop.quit)
loop.run()
service = found.get("proxy")
if service is None:
    sys.exit("GUPnP did not find " + location)

OUTS = [("Result", GObject.TYPE_STRING), ("NumberReturned", GObject.TYPE_UINT),
        ("TotalMatches", GObject.TYPE_UINT), ("UpdateID", GObject.TYPE_UINT)]

def browse(flag, start, count):
    names = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"]
    values = []
    for v in (object_id, flag, "*", start, count, ""):
        g = GObject.Value()
        if isinstance(v, int):
            g.init(GObject.TYPE_UINT); g.set_uint(v)
        else:
            g.init(GObject.TYPE_STRING); g.set_string(v)
        values.append(g)
    action = GUPnP.ServiceProxyAction.new_from_list("Browse", names, values)
    service.call_action(action, None)
    ok, out = action.get_result_list([n for n, _ in OUTS], [t for _, t in OUTS])
    return out

records = []
def on_object(_parser, obj):
    records.append((obj.get_id(), obj.get_title(), [r.get_uri() for r in obj.get_resources()]))

parser = GUPnPAV.DIDLLiteParser()
parser.connect("object-available", on_object)
start = time.monotonic()
requests = 0
meta = browse("BrowseMetadata", 0, 0)
parser.parse_didl(meta[0])
records.clear()
requested, fetched, total, last = 10, 0, 1, meta[1]
while True:
    if total < fetched + last:
        requested = total - fetched
    result, last, total, _ = browse("BrowseDirectChildren", fetched, requested)
    requests += 1
    if last != requested:
        requested = last
    fetched += last
    if result:
        parser.parse_didl(result)
    if last == 0 or fetched >= total:
        break
print(json.dumps({"seconds": time.monotonic() - start, "requests": requests, "records": len(records)}))
'''


def log(text):
    print(text, file=sys.stderr, flush=True)


def enter_namespace(argv):
    if os.geteuid() != 0:
        sys.exit("cp_bench: run it as root: it needs a network namespace of its own (unshare -n)")
    env = dict(os.environ, **{NAMESPACE_MARK: os.readlink("/proc/self/ns/net")})
    return subprocess.call(["unshare", "-n", "--", "/usr/bin/python3", os.path.abspath(__file__)] + argv, env=env)


def set_up_loopback():
    if os.readlink("/proc/self/ns/net") == os.environ[NAMESPACE_MARK]:
        sys.exit("cp_bench: not inside a network namespace of its own; refusing to start servers")
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    names = [line.split(":")[1].strip() for line in links.splitlines() if line.strip()]
    if names != ["lo"]:
        sys.exit("cp_bench: the namespace has interfaces besides lo: %s" % names)
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(command, check=True)


def make_folder(folder, count):
    os.makedirs(folder, exist_ok=True)
    original = os.path.join(folder, "..", "original.mp3")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                    "-metadata", "title=Tone", "-metadata", "artist=Bench", "-c:a", "libmp3lame", original], check=True)
    for i in range(count):
        path = os.path.join(folder, "tone%05d.mp3" % i)
        if not os.path.exists(path):
            shutil.copyfile(original, path)


def cds_call(control, object_id, flag, start, count):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID>'
            '<BrowseFlag>%s</BrowseFlag><Filter>*</Filter><StartingIndex>%d</StartingIndex>'
            '<RequestedCount>%d</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
            % (object_id, flag, start, count))
    request = urllib.request.Request(control, data=body.encode(), method="POST", headers={
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'})
    with urllib.request.urlopen(request, timeout=60) as answer:
        envelope = ET.fromstring(answer.read())
    reply = envelope.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")[0]
    return reply.findtext("Result") or "", int(reply.findtext("TotalMatches") or 0)


def control_url(location):
    with urllib.request.urlopen(location, timeout=10) as answer:
        root = ET.fromstring(answer.read())
    ns = "{urn:schemas-upnp-org:device-1-0}"
    for service in root.iter(ns + "service"):
        if service.findtext(ns + "serviceType") == "urn:schemas-upnp-org:service:ContentDirectory:1":
            control = service.findtext(ns + "controlURL")
            return urllib.parse.urljoin(location, control)
    raise RuntimeError("no ContentDirectory at " + location)


def find_container(location, count, deadline):
    """The id of a container with `count` children (breadth first), waiting for the scan."""
    control = None
    while time.monotonic() < deadline:
        try:
            control = control or control_url(location)
            queue, seen = ["0"], set()
            while queue and len(seen) < 200:
                object_id = queue.pop(0)
                if object_id in seen:
                    continue
                seen.add(object_id)
                result, total = cds_call(control, object_id, "BrowseDirectChildren", 0, 200)
                if total == count:
                    return object_id
                for element in ET.fromstring(result):
                    if element.tag.endswith("container"):
                        queue.append(element.get("id"))
        except (OSError, ET.ParseError, RuntimeError):
            pass
        time.sleep(1)
    raise RuntimeError("no container of %d children at %s" % (count, location))


def ours(bin_folder, location, object_id):
    done = subprocess.run([os.path.join(bin_folder, "cdsbrowse"), "--location", location, "--object", object_id],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError("cdsbrowse failed: " + done.stderr[-400:])
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    summary = lines[-1]
    records = sum(1 for line in lines if "kind" in line)
    return {"seconds": summary["seconds"], "requests": len(summary["requests"]), "records": records}


def gupnp(location, object_id):
    done = subprocess.run(["/usr/bin/python3", "-c", GUPNP_CLIENT, location, object_id], capture_output=True,
                          text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError("the GUPnP client failed: " + done.stderr[-400:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def best(runs):
    return min(runs, key=lambda r: r["seconds"])


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(REPO, "build/default/bin"))
    parser.add_argument("--items", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--json", default=os.path.join(REPO, "build/cp_bench.json"))
    args = parser.parse_args(argv)
    args.bin = os.path.abspath(args.bin)
    if NAMESPACE_MARK not in os.environ:
        return enter_namespace(argv)
    set_up_loopback()
    for program in ("ffmpeg", "minidlnad"):
        if not shutil.which(program):
            sys.exit("cp_bench: %s is missing" % program)
    for program in ("cdsbrowse", "ZorvanService", "zorvanctl"):
        if not os.path.exists(os.path.join(args.bin, program)):
            sys.exit("cp_bench: no %s in %s; build it or pass --bin" % (program, args.bin))

    work = tempfile.mkdtemp(prefix="cp_bench.")
    processes = []
    try:
        folder = os.path.join(work, "items")
        log("making %d items" % args.items)
        make_folder(folder, args.items)

        mini = os.path.join(work, "minidlna")
        os.makedirs(os.path.join(mini, "db"))
        os.makedirs(os.path.join(mini, "log"))
        with open(os.path.join(mini, "minidlna.conf"), "w") as f:
            f.write("media_dir=A,%s\nnetwork_interface=lo\nport=%d\ndb_dir=%s/db\nlog_dir=%s/log\n"
                    "friendly_name=MiniDLNA bench\ninotify=no\n" % (folder, MINIDLNA_PORT, mini, mini))
        processes.append(subprocess.Popen(["minidlnad", "-S", "-R", "-f", os.path.join(mini, "minidlna.conf"), "-P",
                                           os.path.join(mini, "pid")], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))

        root = os.path.join(work, "root")
        program = os.path.join(work, "bin")
        os.makedirs(program)
        for name in ("ZorvanService", "zorvanctl", "libBnxLog.so",
                 "libZorvanTagKit.so", "libZorvanImageKit.so"):
            if os.path.exists(os.path.join(args.bin, name)):
                shutil.copy2(os.path.join(args.bin, name), program)
        settings = os.path.join(root, "CommonDocuments/Brennix/Zorvan")
        os.makedirs(settings)
        with open(os.path.join(settings, "ORVSettings.ini"), "w") as f:
            f.write("[DB]\nPort=%d\nInterface=lo\n" % ZORVAN_PORT)
        out = open(os.path.join(work, "zorvan.out"), "w")
        processes.append(subprocess.Popen(["bash", os.path.join(REPO, "mediaserver/service/start-service.sh"),
                                           program, folder], env=dict(os.environ, ZORVAN_ROOT=root), stdout=out,
                                          stderr=subprocess.STDOUT))
        deadline = time.monotonic() + 600
        zorvan_location = None
        while time.monotonic() < deadline and not zorvan_location:
            with open(os.path.join(work, "zorvan.out")) as f:
                match = re.search(r"device description is at (\S+)", f.read())
            zorvan_location = match.group(1) if match else None
            time.sleep(0.2)
        if not zorvan_location:
            raise RuntimeError("ZorvanService did not start")

        table = {}
        for name, location in (("MiniDLNA", "http://127.0.0.1:%d/rootDesc.xml" % MINIDLNA_PORT),
                               ("ZorvanService", zorvan_location)):
            object_id = find_container(location, args.items, time.monotonic() + 600)
            log("%s: container %s" % (name, object_id))
            ours_runs, gupnp_runs = [], []
            for _ in range(args.runs):
                ours_runs.append(ours(args.bin, location, object_id))
                gupnp_runs.append(gupnp(location, object_id))
            o, g = best(ours_runs), best(gupnp_runs)
            table[name] = {"ours": o, "gupnp": g, "ratio": o["seconds"] / g["seconds"] if g["seconds"] else None}

        print("| server | cdsbrowse s | requests | records | GUPnP s | requests | records | ours/GUPnP |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for name, row in table.items():
            print("| %s | %.3f | %d | %d | %.3f | %d | %d | %.2f |" % (
                name, row["ours"]["seconds"], row["ours"]["requests"], row["ours"]["records"], row["gupnp"]["seconds"],
                row["gupnp"]["requests"], row["gupnp"]["records"], row["ratio"]))
        os.makedirs(os.path.dirname(args.json), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump({"items": args.items, "runs": args.runs, "results": table}, f, indent=1)
        return 0
    finally:
        for process in processes:
            process.send_signal(signal.SIGTERM)
        for process in processes:
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
