#!/usr/bin/python3
"""Thumbnail flood: does media streaming and Browse stay quick while 8 clients ask for thumbnails?

Usage: sudo bench/service/thumbnail_flood.py BIN_DIR [--photos N (400)] [--seconds S (30)] [--rss-bound MIB]
                                            [--json FILE]

Runs ZorvanService (from BIN_DIR, with zorvanctl and its log library) inside a network
namespace of its own (lo only, multicast routed to lo: nothing leaves the namespace). Shares a
folder of N distinct 4000x3000 JPEG photos (copies of four ffmpeg-made noisy pictures: each copy
is a file of its own, so no rendering is ever found in the service's variant cache) and a song.

1. Quiet: a probe client (a process of its own, from 127.0.0.10) asks in turn for the first
   64 KiB of the song and for a Browse of the shared folder, every 50 ms, for S/2 seconds.
2. Flood: 8 clients (from 127.0.0.2-9) each ask for the JPEG_TN thumbnail of the next photo
   nobody has asked for yet, one after another, as fast as they are answered (a 503 is counted
   and the same photo asked again after its Retry-After), until every photo's thumbnail has
   been asked for or S seconds have passed; the probe measures for exactly that time.
3. The service's resident memory is sampled every 50 ms throughout.

Goals: during the flood the probe's GET p50 and Browse p50 stay under 50 ms, and the service's
peak resident memory stays under the bound (default 200 MiB). Prints the figures as JSON; exit
status 0 when every goal is met, 1 when one is missed, 77 when it cannot run (needs root,
unshare, ip, ffmpeg, sqlite3).
"""
import argparse
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import raw_http  # noqa: E402

SKIP = 77
SERVICE = "127.0.0.1"
PROBE = "127.0.0.10"
FLOODERS = ["127.0.0.%d" % n for n in range(2, 10)]
MEDIA_PORT = 50000
CDS = raw_http.CDS
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
NAMESPACE_MARK = "ZORVAN_FLOOD_PARENT_NS"


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def percentile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))]


# ---- HTTP without keep-alive, from a chosen source address ----

def exchange(host, port, request, source, timeout=30.0):
    """One request on a new connection from `source`; returns (status, headers text, body)."""
    return raw_http.exchange(host, port, request, source, timeout, chunk=262144)


def get_request(url, extra=""):
    parts = urllib.parse.urlsplit(url)
    path = parts.path + ("?" + parts.query if parts.query else "")
    return parts, ("GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (path, parts.netloc, extra)).encode()


def browse(control, object_id, source, start=0, timeout=30.0):
    url, request = raw_http.browse_request(control, object_id, start=start)
    return exchange(url.hostname, url.port, request, source, timeout)


def didl_items(control, object_id):
    """Every item of the container, page after page."""
    items = []
    start = 0
    while True:
        # Not measured: the first listing of a large folder may take long on a busy machine.
        status, _, body = browse(control, object_id, PROBE, start, timeout=600)
        if status != 200:
            raise RuntimeError("Browse of %s answered %d" % (object_id, status))
        answer = ET.fromstring(body)
        returned = int(answer.findtext(".//NumberReturned") or 0)
        total = int(answer.findtext(".//TotalMatches") or 0)
        items += ET.fromstring(answer.find(".//Result").text).findall(DIDL + "item")
        start += returned
        if returned == 0 or start >= total:
            return items


# ---- The probe (a process of its own, so the flood's threads never delay its clock) ----

def probe_main(control, folder_id, song_url, seconds):
    """Measures for `seconds`, or until its standard input closes when `seconds` is 0."""
    parts, get = get_request(song_url, "Range: bytes=0-65535\r\n")
    timings = {"GET": [], "Browse": []}
    failures = []
    deadline = time.monotonic() + seconds if seconds > 0 else None
    while deadline is None or time.monotonic() < deadline:
        if deadline is None and select.select([sys.stdin], [], [], 0)[0]:
            break
        for kind in ("GET", "Browse"):
            start = time.monotonic()
            try:
                if kind == "GET":
                    status = exchange(parts.hostname, parts.port, get, PROBE)[0]
                    ok = status in (200, 206)
                else:
                    status = browse(control, folder_id, PROBE)[0]
                    ok = status == 200
            except OSError as error:
                status, ok = str(error), False
            timings[kind].append(time.monotonic() - start)
            if not ok:
                failures.append("%s: %s" % (kind, status))
        time.sleep(0.05)
    report = {"failed": len(failures), "failures": failures[:10]}
    for kind, values in timings.items():
        report[kind] = {"requests": len(values), "p50_ms": round(1000 * percentile(values, 0.5), 1),
                        "p99_ms": round(1000 * percentile(values, 0.99), 1)}
    print(json.dumps(report))
    return 0


def start_probe(control, folder_id, song_url, seconds):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--probe", control, folder_id, song_url,
                             str(seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


# ---- The flood ----

class Flood:
    def __init__(self, urls, seconds):
        self.urls = urls
        self.deadline = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.next = 0
        self.done = 0
        self.busy = 0
        self.errors = []
        self.latencies = []

    def take(self):
        with self.lock:
            if self.next >= len(self.urls) or time.monotonic() >= self.deadline:
                return None
            self.next += 1
            return self.urls[self.next - 1]

    def client(self, source):
        while True:
            url = self.take()
            if url is None:
                return
            parts, request = get_request(url)
            while time.monotonic() < self.deadline:
                start = time.monotonic()
                try:
                    status, head, body = exchange(parts.hostname, parts.port, request, source, timeout=60)
                except OSError as error:
                    with self.lock:
                        self.errors.append(str(error))
                    break
                if status == 503:
                    match = re.search(r"(?im)^retry-after:\s*(\d+)", head)
                    with self.lock:
                        self.busy += 1
                    time.sleep(min(int(match.group(1)) if match else 1, 2))
                    continue
                with self.lock:
                    if status == 200 and body[:2] == b"\xff\xd8":
                        self.done += 1
                        self.latencies.append(time.monotonic() - start)
                    else:
                        self.errors.append("status %d, %d bytes" % (status, len(body)))
                break

    def run(self):
        began = time.monotonic()
        threads = [threading.Thread(target=self.client, args=(source,)) for source in FLOODERS]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - began
        return {"thumbnails": self.done, "asked": self.next, "busy_503": self.busy, "errors": len(self.errors),
                "first_errors": self.errors[:5], "seconds": round(elapsed, 1),
                "per_second": round(self.done / elapsed, 1) if elapsed > 0 else None,
                "p50_ms": round(1000 * (percentile(self.latencies, 0.5) or 0), 1),
                "p99_ms": round(1000 * (percentile(self.latencies, 0.99) or 0), 1)}


# ---- Memory ----

def resident_kib(pid):
    """Resident memory of the process and its children, in KiB."""
    total = 0
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            with open("/proc/%d/status" % current) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            with open("/proc/%d/task/%d/children" % (current, current)) as f:
                pending += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return total


class MemorySampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.samples = []
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(0.05):
            self.samples.append((time.monotonic(), resident_kib(self.pid)))

    def peak_mib(self, since=0.0):
        values = [kib for at, kib in self.samples if at >= since]
        return round(max(values) / 1024, 1) if values else None


# ---- Set-up ----

def make_media(media, photos):
    pictures = os.path.join(media, "Photos")
    os.makedirs(pictures)
    originals = os.path.join(media, ".originals")
    os.makedirs(originals)
    run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-q:a", "5",
         os.path.join(media, "tone.mp3")])
    bases = []
    for n in range(4):
        path = os.path.join(originals, "base%d.jpg" % n)
        # Noise keeps the picture from compressing into nothing: 2.5-4 MB, a decode as costly as a
        # camera photo's.
        run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1", "-vf",
             "noise=alls=%d:allf=u" % (8 + 4 * n), "-frames:v", "1", "-q:v", "2", path])
        bases.append(path)
    for i in range(photos):
        shutil.copyfile(bases[i % len(bases)], os.path.join(pictures, "IMG_%05d.jpg" % (i + 1)))
    shutil.rmtree(originals)
    return pictures


def wait_for_items(control, folder_id, count, seconds):
    deadline = time.monotonic() + seconds
    items = []
    while time.monotonic() < deadline:
        items = didl_items(control, folder_id)
        if len(items) >= count:
            return items
        time.sleep(0.5)
    return items


def thumbnail_url(item):
    for res in item.findall(DIDL + "res"):
        if "DLNA.ORG_PN=JPEG_TN" in res.attrib.get("protocolInfo", "") and res.text:
            return res.text.strip()
    return None


def bench(args, work):
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        run(command)
    program = os.path.join(work, "bin")
    os.makedirs(program)
    for name in ("ZorvanService", "zorvanctl", "libBnxLog.so",
                 "libZorvanTagKit.so", "libZorvanImageKit.so"):
        shutil.copy2(os.path.join(args.bin_dir, name), program)
    media = os.path.join(work, "Media")
    os.makedirs(media)
    made = time.monotonic()
    pictures = make_media(media, args.photos)
    print("made %d photos in %.1f s" % (args.photos, time.monotonic() - made), file=sys.stderr)

    root = os.path.join(work, "root")
    env = dict(os.environ, ZORVAN_ROOT=root)
    run([os.path.join(program, "ZorvanService"), "-RegServer"], env=env)
    run([os.path.join(program, "zorvanctl"), "share", media], env=env)
    settings = os.path.join(root, "CommonDocuments", "Brennix", "Zorvan", "ORVSettings.ini")
    with open(settings) as f:
        text = f.read()
    added = "Interface=lo\nPort=%d\n" % MEDIA_PORT
    text = text.replace("[DB]\n", "[DB]\n" + added, 1) if "[DB]\n" in text else text + "\n[DB]\n" + added
    with open(settings, "w") as f:
        f.write(text)
    database = os.path.join(os.path.dirname(settings), "Zorvan.db")

    watch = run(["sqlite3", database, "SELECT ID FROM ORVPlaylist WHERE Type=512 AND FolderPath='%s'"
                 % media.replace("'", "''")]).stdout.strip()
    watch_id = "bnx-wf:%s:%s" % (watch, media)

    service = subprocess.Popen([os.path.join(program, "ZorvanService")], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        line = service.stdout.readline()
        match = re.search(r"description is at (http://\S+)", line)
        if not match:
            print("the service did not start: " + line + service.stderr.read(), file=sys.stderr)
            return 1
        description = match.group(1)
        print("service pid %d" % service.pid, file=sys.stderr, flush=True)
        with urllib_open(description) as answer:
            tree = ET.fromstring(answer.read())
        ns = {"d": "urn:schemas-upnp-org:device-1-0"}
        control = None
        for node in tree.iterfind(".//d:service", ns):
            if node.findtext("d:serviceType", namespaces=ns) == CDS:
                control = urllib.parse.urljoin(description, node.findtext("d:controlURL", namespaces=ns))
        top = didl_items(control, watch_id)
        song = next((item.find(DIDL + "res").text.strip() for item in top
                     if (item.findtext("{http://purl.org/dc/elements/1.1/}title") or "").lower().startswith("tone")),
                    None)
        status, _, body = browse(control, watch_id, PROBE)
        result = ET.fromstring(body).find(".//Result").text
        folders = ET.fromstring(result).findall(DIDL + "container")
        photos_id = next(c.attrib["id"] for c in folders
                         if c.findtext("{http://purl.org/dc/elements/1.1/}title") == "Photos")
        items = wait_for_items(control, photos_id, args.photos, 120)
        urls = [u for u in (thumbnail_url(item) for item in items) if u]
        if song is None or len(urls) < args.photos:
            print("found song %s and %d of %d thumbnails" % (song, len(urls), args.photos), file=sys.stderr)
            return 1

        sampler = MemorySampler(service.pid)
        sampler.start()
        started_mib = round(resident_kib(service.pid) / 1024, 1)
        quiet = json.loads(start_probe(control, watch_id, song, args.seconds / 2).communicate()[0])
        quiet_peak = sampler.peak_mib()
        flood_began = time.monotonic()
        print("flood begins", file=sys.stderr, flush=True)
        # The probe measures exactly while the flood lasts.
        probe = start_probe(control, watch_id, song, 0)
        flood = Flood(urls, args.seconds).run()
        during = json.loads(probe.communicate("")[0])
        flood_peak = sampler.peak_mib(flood_began)
        time.sleep(2)
        sampler.stopped.set()
        sampler.join()
        after_mib = round(resident_kib(service.pid) / 1024, 1)

        report = {"photos": args.photos, "photo_size": "4000x3000", "photo_bytes": os.path.getsize(
                      os.path.join(pictures, "IMG_00001.jpg")), "processors": len(os.sched_getaffinity(0)),
                  "load_average": os.getloadavg()[0],
                  "quiet": quiet, "flood": flood, "during_flood": during,
                  "rss_mib": {"at_start": started_mib, "peak_quiet": quiet_peak, "peak_during_flood": flood_peak,
                              "two_seconds_after": after_mib, "bound": args.rss_bound}}
        goals = {"get_p50_under_50ms": during["GET"]["p50_ms"] < 50,
                 "browse_p50_under_50ms": during["Browse"]["p50_ms"] < 50,
                 "probe_never_failed": during["failed"] == 0,
                 "thumbnails_rendered": flood["thumbnails"] > 0 and flood["errors"] == 0,
                 "rss_under_bound": flood_peak is not None and flood_peak < args.rss_bound}
        report["goals"] = goals
        print(json.dumps(report, indent=1))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(report, f, indent=1)
        return 0 if all(goals.values()) else 1
    finally:
        if service.poll() is None:
            service.terminate()
            try:
                service.wait(timeout=30)
            except subprocess.TimeoutExpired:
                service.kill()


def urllib_open(url):
    import urllib.request
    return urllib.request.urlopen(url, timeout=10)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--probe":
        return probe_main(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bin_dir")
    parser.add_argument("--photos", type=int, default=400)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--rss-bound", type=float, default=200.0, help="MiB")
    parser.add_argument("--json")
    args = parser.parse_args()
    needed = ["unshare", "ip", "ffmpeg", "sqlite3"]
    if os.geteuid() != 0 or any(shutil.which(tool) is None for tool in needed):
        print("skipped: needs root and " + ", ".join(needed), file=sys.stderr)
        return SKIP
    if NAMESPACE_MARK not in os.environ:
        env = dict(os.environ, **{NAMESPACE_MARK: os.readlink("/proc/self/ns/net")})
        return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode
    if os.readlink("/proc/self/ns/net") == os.environ[NAMESPACE_MARK]:
        sys.exit("thumbnail_flood: not inside a network namespace of its own; refusing to start the service")
    with tempfile.TemporaryDirectory(prefix="zorvan-flood-") as work:
        return bench(args, work)


if __name__ == "__main__":
    sys.exit(main())
