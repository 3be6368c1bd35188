#!/usr/bin/python3
"""Side-by-side benchmark of ZorvanService and MiniDLNA on the same media tree.

Usage (as root, from anywhere):
    bench/peer/peer_bench.py [--bin build/default/bin] [--json FILE] [options]

In one run and inside one network namespace of its own (unshare -n, loopback up with multicast
and a route for 224.0.0.0/4; neither server can reach another address) it

  1. builds a media tree: tagged MP3s across artists and albums (a handful encoded once by
     ffmpeg, the copies given their own ID3v2.3 tags with mutagen), 4000x3000 JPEG photos
     (copies of a few GraphicsMagick-made originals), short MP4 clips and one large MP4 for
     the streaming test;
  2. starts ZorvanService (temporary ZORVAN_ROOT and program folder, the tree shared with
     zorvanctl, started by start-service.sh as ./run.sh starts it), measures it and stops it;
  3. starts MiniDLNA (its own configuration, database and log folders in the temporary folder,
     network_interface=lo), measures it the same way and stops it;
  4. prints a table (ours, the peer's, the ratio) and writes the figures as JSON.

Both servers are measured by the same client (raw SOAP over http.client, one process per
concurrent client so that Python's lock does not cap the rates):
  - seconds from the start until a walk of the whole tree by Browse finds every file
    (MiniDLNA scans first; the start of ours includes sharing the folder);
  - Browse of 100 entries at offset 0 and at the last page (9,900 by default) of the container
    that holds every song: latency p50/p99 of one client, requests/s of 8 clients;
  - the size of that answer (bytes and DIDL-Lite elements per entry), Browse/s of 8 threads of
    one Python process that parse every answer (unescape, then ElementTree), and the latency
    of a client with Nagle on that writes its headers and its body in two sends;
  - streaming the large file to 1 and to 8 clients at once;
  - thumbnails (the JPEG_TN resource of each photo, a different photo for every request) per
    second for 1 and for 8 clients, then 8 clients asking for the same photos again;
  - resident memory of the server (with its child processes) at start and after the walk.

--browse-only leaves out streaming, thumbnails and the restart. --server-cpus and --client-cpus
pin the servers and the benchmark's own clients to processors of their own (e.g. 4 and 5), so
that neither takes the other's processor; the rate phases also record the server's processor
time per answer (its own threads). --smoke runs the whole chain on a small tree in about half a
minute. --perf DIR records the CPU profile of ZorvanService (perf record with DWARF call
graphs) during each phase and writes a report beside each recording. Use /usr/bin/python3
(it needs Debian's python3-mutagen).
"""
import argparse
import collections
import html
import http.client
import json
import multiprocessing
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ET

NAMESPACE_MARK = "ZORVAN_PEER_BENCH_NAMESPACE"
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

CDS_TYPE = "urn:schemas-upnp-org:service:ContentDirectory:1"
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"
UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"
DLNA = "{urn:schemas-dlna-org:metadata-1-0/}"
DEVICE = "{urn:schemas-upnp-org:device-1-0}"
USER_AGENT = "PeerBench/1.0 UPnP/1.0 DLNADOC/1.50"

OURS_PORT = 50000       # HTTP media server of ours; its device host answers on 2869
PEER_PORT = 8200
PAGE = 100
SETTLE_S = 3.0          # seconds after a complete walk before "resident memory after walk"
START_DELAY = 0.4       # seconds for the client processes of a phase to be forked and connected
MEDIA_EXTENSIONS = (".mp3", ".jpg", ".jpeg", ".mp4")
GENRES = ["Rock", "Jazz", "Blues", "Classical", "Pop", "Folk", "Electronic", "Soul", "Country", "Reggae"]


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The network namespace

def enter_namespace(argv):
    """Runs this script again inside a network namespace of its own; returns its exit code."""
    if os.geteuid() != 0:
        sys.exit("peer_bench: run it as root: it needs a network namespace of its own (unshare -n)")
    # The child compares its namespace with this one before it starts any server.
    env = dict(os.environ, **{NAMESPACE_MARK: os.readlink("/proc/self/ns/net")})
    # Debian's interpreter: it has python3-mutagen, whatever python3 comes first on PATH.
    return subprocess.call(["unshare", "-n", "--", "/usr/bin/python3", os.path.abspath(__file__)] + argv, env=env)


def set_up_loopback():
    """Loopback with multicast inside the namespace; refuses to go on in the machine's own one."""
    if os.readlink("/proc/self/ns/net") == os.environ[NAMESPACE_MARK]:
        sys.exit("peer_bench: not inside a network namespace of its own; refusing to start servers")
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    names = [line.split(":")[1].strip() for line in links.splitlines() if line.strip()]
    if names != ["lo"]:
        sys.exit("peer_bench: the namespace has interfaces besides lo: %s" % names)
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(command, check=True)


# ---------------------------------------------------------------------------------------------
# The media tree

def run_quiet(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command[:3]), done.stderr.strip()[-400:]))


def song_plan(count):
    """(file name, tags) of each song: 10 tracks an album, 10 albums an artist. The files lie in
    one folder: ours lists shared folders as they are on disk, so that folder is its container of
    every song, as "All Music" (and the same folder) is MiniDLNA's."""
    plan = []
    for i in range(count):
        artist, album, track = i // 100, i // 10, i % 10 + 1
        tags = {"title": "Song %05d" % (i + 1), "artist": "Artist %03d" % (artist + 1),
                "album": "Album %04d" % (album + 1), "track": str(track), "genre": GENRES[album % len(GENRES)],
                "year": str(1970 + album % 50)}
        plan.append(("Song %05d.mp3" % (i + 1), tags))
    return plan


def tag_songs(job):
    """Copies the encoded originals and writes each copy's ID3v2.3 tag (runs in a pool)."""
    from mutagen.id3 import ID3, TALB, TCON, TIT2, TPE1, TRCK, TYER
    originals, music, entries = job
    for index, (relative, tags) in entries:
        path = os.path.join(music, relative)
        shutil.copyfile(originals[index % len(originals)], path)
        tag = ID3()
        tag.add(TIT2(encoding=3, text=tags["title"]))
        tag.add(TPE1(encoding=3, text=tags["artist"]))
        tag.add(TALB(encoding=3, text=tags["album"]))
        tag.add(TRCK(encoding=3, text=tags["track"]))
        tag.add(TCON(encoding=3, text=tags["genre"]))
        tag.add(TYER(encoding=3, text=tags["year"]))
        tag.save(path, v2_version=3)
    return len(entries)


def build_tree(tree, args):
    """Makes the media tree (or keeps the one a previous run left with the same sizes)."""
    plan = {"layout": 2, "mp3": args.mp3, "photos": args.photos, "videos": args.videos, "stream_mib": args.stream_mib,
            "photo_size": args.photo_size}
    stamp = os.path.join(tree, ".peer_bench_tree.json")
    if os.path.exists(stamp):
        with open(stamp) as f:
            if json.load(f) == plan:
                log("media tree: reusing %s" % tree)
                return
        shutil.rmtree(tree)
    began = time.monotonic()
    originals = os.path.join(tree, ".originals")
    for folder in ("Music", "Pictures", "Videos/Clips", "Videos/Large", ".originals"):
        os.makedirs(os.path.join(tree, folder), exist_ok=True)

    # Songs: four one-second encodes; every copy gets its own tag.
    mp3s = []
    for n, frequency in enumerate((330, 440, 550, 660)):
        path = os.path.join(originals, "tone%d.mp3" % n)
        run_quiet(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=%d:duration=1" % frequency,
                   "-ac", "1", "-b:a", "64k", "-c:a", "libmp3lame", path])
        mp3s.append(path)
    music = os.path.join(tree, "Music")
    songs = song_plan(args.mp3)
    numbered = list(enumerate(songs))
    chunks = [(mp3s, music, numbered[i::8]) for i in range(8)]
    with multiprocessing.get_context("fork").Pool(8) as pool:
        pool.map(tag_songs, chunks)

    # Photos: four GraphicsMagick plasma pictures scaled up to the photo size, then copied.
    width, height = (int(v) for v in args.photo_size.split("x"))
    jpegs = []
    for n in range(4):
        path = os.path.join(originals, "photo%d.jpg" % n)
        run_quiet(["gm", "convert", "-size", "%dx%d" % (max(1, width // 4), max(1, height // 4)), "plasma:fractal",
                   "-resize", "%dx%d!" % (width, height), "-quality", "88", path])
        jpegs.append(path)
    for i in range(args.photos):
        folder = os.path.join(tree, "Pictures", "Roll %02d" % (i // 100 + 1))
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(jpegs[i % len(jpegs)], os.path.join(folder, "IMG_%05d.jpg" % (i + 1)))

    # Clips: three short H.264/AAC encodes, copied; the large file: a lossless noisy segment
    # repeated by stream copy up to the size asked for.
    clips = []
    for n, pattern in enumerate(("testsrc", "testsrc2", "smptebars")):
        path = os.path.join(originals, "clip%d.mp4" % n)
        run_quiet(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=size=320x240:rate=25" % pattern,
                   "-f", "lavfi", "-i", "sine=frequency=%d" % (300 + 100 * n), "-t", "2", "-pix_fmt", "yuv420p",
                   "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "-shortest", path])
        clips.append(path)
    for i in range(args.videos):
        shutil.copyfile(clips[i % len(clips)], os.path.join(tree, "Videos/Clips", "clip_%04d.mp4" % (i + 1)))
    segment = os.path.join(originals, "segment.mp4")
    run_quiet(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-vf",
               "noise=alls=60:allf=t", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
               "-pix_fmt", "yuv420p", segment])
    run_quiet(["ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", segment, "-c", "copy", "-fs",
               str(args.stream_mib * 1024 * 1024 - 1024 * 1024), os.path.join(tree, "Videos/Large", "stream.mp4")])
    # The originals stay out of the shared tree.
    shutil.rmtree(originals)
    with open(stamp, "w") as f:
        json.dump(plan, f)
    log("media tree: %d songs, %d photos, %d clips and a %d MiB file built in %.1f s" %
        (args.mp3, args.photos, args.videos, args.stream_mib, time.monotonic() - began))


def expected_titles(args):
    return {"audio": {"Song %05d" % (i + 1) for i in range(args.mp3)},
            "image": {"IMG_%05d" % (i + 1) for i in range(args.photos)},
            "video": {"clip_%04d" % (i + 1) for i in range(args.videos)} | {"stream"}}


# ---------------------------------------------------------------------------------------------
# The client: SOAP Browse over raw HTTP

BROWSE_BODY = ('<?xml version="1.0" encoding="utf-8"?>\n'
               '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
               's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
               '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
               '<ObjectID>{id}</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>'
               '<StartingIndex>{start}</StartingIndex><RequestedCount>{count}</RequestedCount>'
               '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')
NUMBER_RETURNED = re.compile(rb"<NumberReturned>(\d+)</NumberReturned>")
TOTAL_MATCHES = re.compile(rb"<TotalMatches>(\d+)</TotalMatches>")
RESULT = re.compile(rb"<Result>(.*?)</Result>", re.S)


class Endpoint:
    """Host, port and path of a URL, and a keep-alive connection to it that reconnects."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port or 80
        self.path = parts.path + ("?" + parts.query if parts.query else "")
        self.connection = None

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body); one retry on a connection the server closed."""
        for attempt in (0, 1):
            if self.connection is None:
                self.connection = http.client.HTTPConnection(self.host, self.port, timeout=120)
            try:
                self.connection.request(method, path, body=body, headers=headers or {})
                response = self.connection.getresponse()
                data = response.read()
                if response.will_close:
                    self.close()
                return response.status, response.headers, data
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError,
                    http.client.CannotSendRequest):
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


class Browser:
    """Browse calls on one ContentDirectory control URL."""

    def __init__(self, control_url):
        self.endpoint = Endpoint(control_url)

    def browse_raw(self, object_id, start, count):
        body = BROWSE_BODY.format(id=html.escape(object_id, quote=False), start=start, count=count).encode()
        headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#Browse"' % CDS_TYPE,
                   "User-Agent": USER_AGENT}
        status, _, data = self.endpoint.request("POST", self.endpoint.path, body, headers)
        if status != 200:
            raise RuntimeError("Browse %s %d+%d: HTTP %d %s" % (object_id, start, count, status, data[:300]))
        return data

    def returned(self, object_id, start, count):
        """NumberReturned of one page, for the timed phases."""
        match = NUMBER_RETURNED.search(self.browse_raw(object_id, start, count))
        if not match:
            raise RuntimeError("Browse %s: no NumberReturned" % object_id)
        return int(match.group(1))

    def page(self, object_id, start, count):
        """(DIDL-Lite element, NumberReturned, TotalMatches)."""
        data = self.browse_raw(object_id, start, count)
        result = RESULT.search(data)
        returned, total = NUMBER_RETURNED.search(data), TOTAL_MATCHES.search(data)
        if not (result and returned and total):
            raise RuntimeError("Browse %s: malformed answer %s" % (object_id, data[:300]))
        didl = html.unescape(result.group(1).decode("utf-8"))
        return ET.fromstring(didl), int(returned.group(1)), int(total.group(1))


def control_url(description_url):
    """The ContentDirectory control URL from a device description."""
    endpoint = Endpoint(description_url)
    status, _, data = endpoint.request("GET", endpoint.path, headers={"User-Agent": USER_AGENT})
    endpoint.close()
    if status != 200:
        raise RuntimeError("description %s: HTTP %d" % (description_url, status))
    root = ET.fromstring(data)
    base = root.findtext(DEVICE + "URLBase") or description_url
    for service in root.iter(DEVICE + "service"):
        if service.findtext(DEVICE + "serviceType") == CDS_TYPE:
            return urllib.parse.urljoin(base, service.findtext(DEVICE + "controlURL").strip())
    raise RuntimeError("no ContentDirectory in %s" % description_url)


def normalized_title(title):
    title = (title or "").strip()
    stem, extension = os.path.splitext(title)
    return stem if extension.lower() in MEDIA_EXTENSIONS else title


def thumbnail_of(element):
    """The JPEG_TN URL of an item: a res with that profile, else album art with it."""
    for res in element.findall(DIDL + "res"):
        if "DLNA.ORG_PN=JPEG_TN" in res.attrib.get("protocolInfo", "") and res.text:
            return res.text.strip()
    for art in element.findall(UPNP + "albumArtURI"):
        if art.attrib.get(DLNA + "profileID") == "JPEG_TN" and art.text:
            return art.text.strip()
    # A server that names no profile (dms) offers its thumbnail as album art alone.
    for art in element.findall(UPNP + "albumArtURI"):
        if art.text and DLNA + "profileID" not in art.attrib:
            return art.text.strip()
    return None


def walk(browser, limit_requests=1000000):
    """Every container from "0" down, in pages of PAGE. Returns what the walk saw."""
    seen = {"audio": {}, "image": {}, "video": {}}
    containers, requests, entries = {}, 0, 0
    queue, queued = collections.deque(["0"]), {"0"}
    titles = {"0": "root"}
    while queue:
        object_id = queue.popleft()
        start, total = 0, None
        while total is None or start < total:
            didl, returned, total = browser.page(object_id, start, PAGE)
            requests += 1
            entries += returned
            if requests > limit_requests:
                raise RuntimeError("the walk did not end after %d requests" % requests)
            for element in didl:
                tag = element.tag.replace(DIDL, "")
                child = element.attrib.get("id", "")
                if tag == "container":
                    if child not in queued:
                        queued.add(child)
                        queue.append(child)
                        titles[child] = element.findtext(DC + "title") or ""
                    continue
                upnp_class = element.findtext(UPNP + "class") or ""
                kind = upnp_class.split(".")[2][:-4] if upnp_class.count(".") >= 2 else ""
                if kind not in seen:
                    continue
                title = normalized_title(element.findtext(DC + "title"))
                info = seen[kind].setdefault(title, {"id": child, "res": [], "thumbnail": None, "in": set()})
                info["in"].add(object_id)
                for res in element.findall(DIDL + "res"):
                    if res.text and res.attrib.get("protocolInfo", "").startswith("http-get:"):
                        info["res"].append((res.text.strip(), int(res.attrib.get("size", "0") or 0),
                                            res.attrib.get("protocolInfo", "")))
                info["thumbnail"] = info["thumbnail"] or thumbnail_of(element)
            if returned == 0:
                break
            start += returned
        containers[object_id] = {"title": titles.get(object_id, ""), "total": total or 0}
    return {"seen": seen, "containers": containers, "requests": requests, "entries": entries}


def missing_from(walked, expected):
    return {kind: len(expected[kind] - set(walked["seen"][kind])) for kind in expected}


def song_containers(walked, songs):
    """The containers that list every song (one per title: MiniDLNA shows its folder view twice)."""
    found, titles = [], set()
    for object_id, info in walked["containers"].items():
        if info["total"] != songs or info["title"] in titles:
            continue
        members = sum(1 for song in walked["seen"]["audio"].values() if object_id in song["in"])
        if members == songs:
            titles.add(info["title"])
            found.append({"id": object_id, "title": info["title"]})
    return found


# ---------------------------------------------------------------------------------------------
# Timed phases; every concurrent client is a process of its own

def percentile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def latency_phase(url, object_id, start, seconds, least):
    """One client in a loop: p50/p99 in ms of Browse(object_id, start, PAGE)."""
    browser = Browser(url)
    browser.returned(object_id, start, PAGE)            # connection made, caches warmed
    times, until = [], time.monotonic() + seconds
    while time.monotonic() < until or len(times) < least:
        began = time.perf_counter()
        returned = browser.returned(object_id, start, PAGE)
        times.append((time.perf_counter() - began) * 1000)
        if returned != PAGE:
            raise RuntimeError("Browse at %d returned %d entries" % (start, returned))
    browser.endpoint.close()
    return {"requests": len(times), "p50_ms": percentile(times, 0.5), "p99_ms": percentile(times, 0.99)}


def _browse_worker(job):
    url, object_id, start, begin_at, seconds = job
    browser = Browser(url)
    browser.returned(object_id, start, PAGE)
    time.sleep(max(0.0, begin_at - time.time()))
    done, errors, until = 0, 0, begin_at + seconds
    while time.time() < until:
        try:
            if browser.returned(object_id, start, PAGE) == PAGE:
                done += 1
            else:
                errors += 1
        except (RuntimeError, OSError, http.client.HTTPException):
            errors += 1
            browser.endpoint.close()
    return done, errors, time.time() - begin_at


def _parsing_thread(url, object_id, start, begin_at, seconds, out):
    """One thread of the threaded client: each answer read and parsed as a control point does."""
    browser = Browser(url)
    browser.page(object_id, start, PAGE)
    time.sleep(max(0.0, begin_at - time.time()))
    done, errors, until = 0, 0, begin_at + seconds
    while time.time() < until:
        try:
            didl, returned, _ = browser.page(object_id, start, PAGE)
            if returned == PAGE and len(didl) == PAGE:
                done += 1
            else:
                errors += 1
        except (RuntimeError, OSError, http.client.HTTPException, ET.ParseError):
            errors += 1
            browser.endpoint.close()
    out.append((done, errors, time.time() - begin_at))
    browser.endpoint.close()


def browse_parsed_rate_phase(url, object_id, start, clients, seconds):
    """Browse/s of `clients` threads of one Python process, each parsing its answers (the DIDL-Lite
    unescaped from the SOAP text and read by ElementTree): what the answer costs a client that
    shares one interpreter among its threads, as a threaded control point does."""
    import threading
    out = []
    begin_at = time.time() + START_DELAY
    threads = [threading.Thread(target=_parsing_thread, args=(url, object_id, start, begin_at, seconds, out))
               for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    done = sum(r[0] for r in out)
    return {"requests": done, "errors": sum(r[1] for r in out), "per_second": done / max(r[2] for r in out)}


def answer_size(url, object_id, start):
    """Bytes of one Browse answer of PAGE entries (the SOAP body as sent, and the DIDL-Lite in it),
    per entry, and the DIDL-Lite's elements per entry."""
    browser = Browser(url)
    data = browser.browse_raw(object_id, start, PAGE)
    returned = int(NUMBER_RETURNED.search(data).group(1))
    didl = html.unescape(RESULT.search(data).group(1).decode("utf-8"))
    elements = sum(1 for _ in ET.fromstring(didl).iter())
    browser.endpoint.close()
    return {"returned": returned, "answer_bytes": len(data), "didl_bytes": len(didl.encode("utf-8")),
            "elements": elements, "bytes_per_item": len(data) / max(1, returned),
            "elements_per_item": (elements - 1) / max(1, returned)}


def nagle_latency_phase(url, object_id, start, seconds, least):
    """p50/p99 in ms of Browse by a client with Nagle on that writes its headers and its body apart
    on one kept-alive connection (as many HTTP stacks do): a server that delays its acknowledgement
    of the headers holds the body back for the delayed-ACK time on every request."""
    import socket
    endpoint = Endpoint(url)
    body = BROWSE_BODY.format(id=html.escape(object_id, quote=False), start=start, count=PAGE).encode()
    head = ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"%s#Browse\"\r\nUser-Agent: %s\r\nContent-Length: %d\r\n\r\n" %
            (endpoint.path, endpoint.host, endpoint.port, CDS_TYPE, USER_AGENT, len(body))).encode()
    state = {"sock": None, "reconnects": 0}

    def one():
        # A server that closes after each answer (MiniDLNA) is asked on a new connection.
        if state["sock"] is None:
            state["sock"] = socket.create_connection((endpoint.host, endpoint.port), timeout=30)
            state["reconnects"] += 1
        sock = state["sock"]
        sock.sendall(head)
        sock.sendall(body)
        # Nothing comes before the next request, so a reader of its own per answer loses nothing.
        response = http.client.HTTPResponse(sock)
        response.begin()
        data = response.read()
        if response.status != 200:
            raise RuntimeError("Nagle client: HTTP %d" % response.status)
        if response.will_close:
            sock.close()
            state["sock"] = None
        return data

    one()
    times, until = [], time.monotonic() + seconds
    while time.monotonic() < until or len(times) < least:
        began = time.perf_counter()
        one()
        times.append((time.perf_counter() - began) * 1000)
    if state["sock"] is not None:
        state["sock"].close()
    return {"requests": len(times), "p50_ms": percentile(times, 0.5), "p99_ms": percentile(times, 0.99),
            "kept_alive": state["reconnects"] == 1}


def browse_rate_phase(url, object_id, start, clients, seconds):
    jobs = [(url, object_id, start, time.time() + START_DELAY, seconds)] * clients
    with multiprocessing.get_context("fork").Pool(clients) as pool:
        results = pool.map(_browse_worker, jobs)
    done = sum(r[0] for r in results)
    elapsed = max(r[2] for r in results)
    return {"requests": done, "errors": sum(r[1] for r in results), "per_second": done / elapsed}


def _stream_worker(job):
    url, size, begin_at = job
    endpoint = Endpoint(url)
    connection = http.client.HTTPConnection(endpoint.host, endpoint.port, timeout=120)
    buffer = memoryview(bytearray(4 << 20))
    time.sleep(max(0.0, begin_at - time.time()))
    began = time.perf_counter()
    connection.request("GET", endpoint.path, headers={"User-Agent": USER_AGENT})
    response = connection.getresponse()
    got = 0
    if response.status == 200:
        while True:
            n = response.readinto(buffer)
            if not n:
                break
            got += n
    elapsed = time.perf_counter() - began
    connection.close()
    return response.status, got, began, began + elapsed


def stream_phase(url, size, clients):
    jobs = [(url, size, time.time() + START_DELAY)] * clients
    with multiprocessing.get_context("fork").Pool(clients) as pool:
        results = pool.map(_stream_worker, jobs)
    bad = [r for r in results if r[0] != 200 or r[1] != size]
    if bad:
        raise RuntimeError("streaming %s: status/bytes %s, expected %d bytes" % (url, [(r[0], r[1]) for r in bad], size))
    elapsed = max(r[3] for r in results) - min(r[2] for r in results)
    return {"clients": clients, "bytes": size * clients, "seconds": elapsed, "gb_per_s": size * clients / elapsed / 1e9}


_thumbnail_counter = None


def _take_counter(counter):
    global _thumbnail_counter
    _thumbnail_counter = counter


def _thumbnail_worker(job):
    urls, begin_at, seconds = job
    counter = _thumbnail_counter
    endpoints = {}
    time.sleep(max(0.0, begin_at - time.time()))
    done, errors, until = 0, 0, begin_at + seconds
    while time.time() < until:
        with counter.get_lock():
            index = counter.value
            counter.value += 1
        url = urls[index % len(urls)]
        key = urllib.parse.urlsplit(url).netloc
        endpoint = endpoints.setdefault(key, Endpoint(url))
        try:
            path = Endpoint(url).path
            status, _, data = endpoint.request("GET", path, headers={"User-Agent": USER_AGENT})
            if status == 200 and data[:2] == b"\xff\xd8":
                done += 1
            else:
                errors += 1
        except (OSError, http.client.HTTPException):
            errors += 1
            endpoint.close()
    return done, errors, time.time() - begin_at


class ThumbnailPhases:
    """Thumbnail phases that ask for a photo not asked for before as long as there is one."""

    def __init__(self, urls):
        self.urls = urls
        self.counter = multiprocessing.get_context("fork").Value("l", 0)

    def run(self, clients, seconds):
        first = self.counter.value
        jobs = [(self.urls, time.time() + START_DELAY, seconds)] * clients
        with multiprocessing.get_context("fork").Pool(clients, _take_counter, (self.counter,)) as pool:
            results = pool.map(_thumbnail_worker, jobs)
        done = sum(r[0] for r in results)
        return {"requests": done, "errors": sum(r[1] for r in results),
                "per_second": done / max(r[2] for r in results),
                "repeated_photos": self.counter.value > len(self.urls), "first_photo": first}


def process_tree_rss_kib(pid, children=True):
    """VmRSS of the process and of its children (MiniDLNA forks a scanner)."""
    total, pending = 0, [pid]
    while pending:
        current = pending.pop()
        try:
            with open("/proc/%d/status" % current) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            for task in os.listdir("/proc/%d/task" % current) if children else []:
                with open("/proc/%d/task/%s/children" % (current, task)) as f:
                    pending.extend(int(child) for child in f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def mapped_libraries(pid):
    """The shared objects mapped into one process (not its children), by file name."""
    names = set()
    try:
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                fields = line.split(None, 5)
                if len(fields) == 6 and ".so" in os.path.basename(fields[5]):
                    names.add(os.path.basename(fields[5].strip()))
    except (FileNotFoundError, ProcessLookupError):
        pass
    return sorted(names)


def settled_memory(server, figures):
    """Resident memory when the walk has just completed, and SETTLE_S later, when processes that
    worked only for the walk have ended (ours' file readers end after two idle seconds; MiniDLNA's
    scanner ends with its scan, which may take longer and is then counted)."""
    figures["rss_at_walk_end_mib"] = process_tree_rss_kib(server.process.pid) / 1024
    time.sleep(SETTLE_S)
    figures["rss_after_walk_mib"] = process_tree_rss_kib(server.process.pid) / 1024
    figures["rss_after_walk_main_process_mib"] = process_tree_rss_kib(server.process.pid, False) / 1024
    # Which libraries the main process holds then: ours decodes in helper processes only, so
    # the decoders' and the imaging kit's libraries should not be among them.
    libraries = mapped_libraries(server.process.pid)
    figures["libraries_after_walk"] = len(libraries)
    figures["decoder_libraries_after_walk"] = [name for name in libraries if any(
        kit in name for kit in ("libavformat", "libavcodec", "libGraphicsMagick", "libtag.so",
                                "libZorvanTagKit", "libZorvanImageKit"))]


def own_cpu_seconds(pid):
    """Processor seconds of the process's own threads (not of children that ended: a scan's
    helper processes ending during a phase would add their whole time to it)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])) / ticks


# ---------------------------------------------------------------------------------------------
# The servers

class Server:
    name = ""
    # Processors the server's processes may run on (--server-cpus); None: wherever the system puts them.
    cpus = None

    def __init__(self, work):
        self.work = work
        self.process = None
        self.started_at = None

    def pinned(self):
        """The preexec_fn of a server's process: its processors, which its children inherit."""
        cpus = Server.cpus
        return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if not self.alive():
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)

    def wait_for_description(self, deadline):
        while time.monotonic() < deadline:
            if not self.alive():
                raise RuntimeError("%s ended at start:\n%s" % (self.name, self.output_tail()))
            url = self.description_url()
            if url:
                try:
                    return control_url(url)
                except (OSError, RuntimeError, ET.ParseError, http.client.HTTPException):
                    pass
            time.sleep(0.05)
        raise RuntimeError("%s did not answer in time:\n%s" % (self.name, self.output_tail()))

    def output_tail(self):
        text = ""
        for path in (self.out, self.err):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()[-2000:]
        return text


class Ours(Server):
    name = "ZorvanService"

    def __init__(self, work, bin_folder):
        super().__init__(work)
        self.bin = os.path.join(work, "bin")
        self.root = os.path.join(work, "root")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(self.bin)
        # The service writes its description files beside itself: a program folder of its own.
        for program in ("ZorvanService", "zorvanctl", "libBnxLog.so",
                 "libZorvanTagKit.so", "libZorvanImageKit.so"):
            source = os.path.join(bin_folder, program)
            if os.path.exists(source):
                shutil.copy2(source, self.bin)
        settings = os.path.join(self.root, "CommonDocuments/Brennix/Zorvan")
        os.makedirs(settings)
        with open(os.path.join(settings, "ORVSettings.ini"), "w") as f:
            f.write("[DB]\nPort=%d\nInterface=lo\n" % OURS_PORT)
        self.out, self.err = os.path.join(work, "out.txt"), os.path.join(work, "err.txt")

    def start(self, tree):
        script = os.path.join(REPO, "mediaserver/service/start-service.sh")
        env = dict(os.environ, ZORVAN_ROOT=self.root)
        self.started_at = time.monotonic()
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.process = subprocess.Popen(["bash", script, self.bin, tree], env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL, preexec_fn=self.pinned())

    def description_url(self):
        with open(self.out, errors="replace") as f:
            match = re.search(r"device description is at (\S+)", f.read())
        return match.group(1) if match else None


class Peer(Server):
    name = "MiniDLNA"

    def __init__(self, work):
        super().__init__(work)
        shutil.rmtree(work, ignore_errors=True)
        for folder in ("db", "log"):
            os.makedirs(os.path.join(work, folder))
        self.conf = os.path.join(work, "minidlna.conf")
        self.out, self.err = os.path.join(work, "out.txt"), os.path.join(work, "err.txt")

    def start(self, tree):
        with open(self.conf, "w") as f:
            f.write("media_dir=%s\nnetwork_interface=lo\nport=%d\ndb_dir=%s\nlog_dir=%s\n"
                    "friendly_name=MiniDLNA peer\ninotify=yes\nnotify_interval=895\n" %
                    (tree, PEER_PORT, os.path.join(self.work, "db"), os.path.join(self.work, "log")))
        self.started_at = time.monotonic()
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.process = subprocess.Popen(["minidlnad", "-S", "-R", "-f", self.conf, "-P",
                                             os.path.join(self.work, "minidlna.pid")],
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                            preexec_fn=self.pinned())

    def description_url(self):
        return "http://127.0.0.1:%d/rootDesc.xml" % PEER_PORT

    def stop(self):
        super().stop()
        # A scanner child that outlived its parent: found by our configuration file, ended by pid.
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if self.conf.encode() in words:
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except ProcessLookupError:
                    pass


class Dms(Server):
    """Debian's anacrolix-dms, without probing (with it, it runs ffprobe on every file)."""
    name = "dms"
    port = 1338

    def __init__(self, work):
        super().__init__(work)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        self.out, self.err = os.path.join(work, "out.txt"), os.path.join(work, "err.txt")

    def start(self, tree):
        env = dict(os.environ, HOME=self.work)
        self.started_at = time.monotonic()
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.process = subprocess.Popen(["dms", "-noProbe", "-path", tree, "-http", "127.0.0.1:%d" % self.port,
                                             "-ifname", "lo", "-friendlyName", "dms peer",
                                             "-fFprobeCachePath", os.path.join(self.work, "ffprobe-cache")],
                                            env=env, cwd=self.work, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                            preexec_fn=self.pinned())

    def description_url(self):
        return "http://127.0.0.1:%d/rootDesc.xml" % self.port


# ---------------------------------------------------------------------------------------------
# Measuring one server

class Profiler:
    """perf record of ZorvanService during a phase, with a text report beside it."""

    def __init__(self, folder, pid):
        self.folder, self.pid, self.process = folder, pid, None

    def __enter__(self):
        return self

    def phase(self, name):
        self.name = name
        if self.folder:
            data = os.path.join(self.folder, name + ".data")
            self.process = subprocess.Popen(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "499", "-p", str(self.pid), "-o", data],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
        return self

    def end(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGINT)
        self.process.wait(60)
        self.process = None
        data = os.path.join(self.folder, self.name + ".data")
        with open(os.path.join(self.folder, self.name + ".txt"), "w") as report:
            subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--percent-limit", "1",
                            "-g", "caller,0.5,callee,function,percent"], stdout=report, stderr=subprocess.DEVNULL)

    def __exit__(self, *_):
        self.end()


def measure(server, tree, args, expected, perf_folder=None):
    figures = {"server": server.name}
    log("%s: starting" % server.name)
    server.start(tree)
    deadline = time.monotonic() + args.walk_timeout
    url = server.wait_for_description(deadline)
    figures["answered_s"] = time.monotonic() - server.started_at
    figures["rss_at_start_mib"] = process_tree_rss_kib(server.process.pid) / 1024

    # Walk until a walk finds every file.
    profiler = Profiler(perf_folder, server.process.pid)
    profiler.phase("walk")
    walks = 0
    while True:
        began = time.monotonic()
        walked = walk(Browser(url))
        walks += 1
        missing = missing_from(walked, expected)
        if not any(missing.values()):
            break
        if time.monotonic() > deadline:
            raise RuntimeError("%s: no complete walk after %d s; missing %s" % (server.name, args.walk_timeout, missing))
        log("%s: walk %d incomplete (missing %s); again" % (server.name, walks, missing))
        time.sleep(0.2)
    figures["walk_complete_s"] = time.monotonic() - server.started_at
    profiler.end()
    figures["walk"] = {"walks": walks, "last_walk_s": time.monotonic() - began, "requests": walked["requests"],
                       "entries": walked["entries"], "containers": len(walked["containers"])}
    figures["cpu_until_walked_s"] = cpu_seconds(server.process.pid)
    settled_memory(server, figures)
    log("%s: complete walk after %.1f s (%d requests, %d entries; %d walks)" %
        (server.name, figures["walk_complete_s"], walked["requests"], walked["entries"], walks))

    # A server that scans may still be filing the last entries under some views: the containers
    # of every song are taken from a second walk.
    for _ in range(10):
        walked = walk(Browser(url))
        containers = song_containers(walked, args.mp3)
        if containers:
            break
        time.sleep(1)
    if not containers:
        raise RuntimeError("%s: no container lists every song" % server.name)
    log("%s: containers of every song: %s" % (server.name, [c["title"] for c in containers]))

    # Browse figures per container of every song; the table takes the server's best of them.
    last = max(0, args.mp3 - PAGE)
    figures["containers"] = []
    for number, container in enumerate(containers):
        for name, offset in (("offset0", 0), ("offset_last", last)):
            profiler.phase("browse_latency_%s_%d" % (name, number))
            container["latency_" + name] = latency_phase(url, container["id"], offset, args.seconds, 30)
            profiler.end()
            profiler.phase("browse_rate_%s_%d" % (name, number))
            spent = own_cpu_seconds(server.process.pid)
            container["rate_" + name] = browse_rate_phase(url, container["id"], offset, args.clients, args.seconds)
            spent = own_cpu_seconds(server.process.pid) - spent
            profiler.end()
            # The client processes may be what bounds the rate; the server's processor time per
            # answer says what each costs it either way.
            container["rate_" + name]["server_cpu_ms"] = spent * 1000 / max(1, container["rate_" + name]["requests"])
            log("%s: Browse %r at %d: p50 %.2f ms, p99 %.2f ms, %d clients %.0f/s (%d failed), server %.3f ms a Browse" %
                (server.name, container["title"], offset, container["latency_" + name]["p50_ms"],
                 container["latency_" + name]["p99_ms"], args.clients, container["rate_" + name]["per_second"],
                 container["rate_" + name]["errors"], container["rate_" + name]["server_cpu_ms"]))
        figures["containers"].append(container)
    # What one answer costs a client, and the clients that feel it: threads of one interpreter
    # that parse every answer, and one that writes its request in two parts with Nagle on.
    for number, container in enumerate(figures["containers"]):
        container["answer_size"] = answer_size(url, container["id"], 0)
        profiler.phase("browse_parsed_rate_%d" % number)
        container["parsed_rate_offset0"] = browse_parsed_rate_phase(url, container["id"], 0, args.clients,
                                                                    args.seconds)
        profiler.end()
        container["nagle_latency_offset0"] = nagle_latency_phase(url, container["id"], 0, args.seconds, 30)
        log("%s: Browse %r: %.0f bytes an item; %d threaded parsing clients %.0f/s; Nagle client p50 %.2f ms" %
            (server.name, container["title"], container["answer_size"]["bytes_per_item"], args.clients,
             container["parsed_rate_offset0"]["per_second"], container["nagle_latency_offset0"]["p50_ms"]))
    best = max(figures["containers"], key=lambda c: c["parsed_rate_offset0"]["per_second"])
    figures["parsed_rate_offset0"] = dict(best["parsed_rate_offset0"], container=best["title"])
    best = min(figures["containers"], key=lambda c: c["answer_size"]["bytes_per_item"])
    figures["answer_size"] = dict(best["answer_size"], container=best["title"])
    best = min(figures["containers"], key=lambda c: c["nagle_latency_offset0"]["p50_ms"])
    figures["nagle_latency_offset0"] = dict(best["nagle_latency_offset0"], container=best["title"])
    for name in ("offset0", "offset_last"):
        best = min(figures["containers"], key=lambda c: c["latency_" + name]["p50_ms"])
        figures["latency_" + name] = dict(best["latency_" + name], container=best["title"])
        best = max(figures["containers"], key=lambda c: c["rate_" + name]["per_second"])
        figures["rate_" + name] = dict(best["rate_" + name], container=best["title"])
    figures["last_offset"] = last
    if args.browse_only:
        server.stop()
        return figures

    videos = walked["seen"]["video"]
    stream = max((res for res in videos["stream"]["res"]), key=lambda r: r[1])
    size = os.path.getsize(os.path.join(tree, "Videos/Large/stream.mp4"))
    for clients in (1, args.clients):
        # A transfer takes well under a second at these speeds and single runs scatter by a
        # third: the median of five.
        profiler.phase("stream_%d" % clients)
        runs = sorted((stream_phase(stream[0], size, clients) for _ in range(5)), key=lambda r: r["gb_per_s"])
        profiler.end()
        figures["stream_%d" % clients] = dict(runs[2], runs=[r["gb_per_s"] for r in runs])
        log("%s: streaming to %d: %.2f GB/s" % (server.name, clients, figures["stream_%d" % clients]["gb_per_s"]))

    thumbnails = [info["thumbnail"] for _, info in sorted(walked["seen"]["image"].items()) if info["thumbnail"]]
    figures["thumbnail_urls"] = len(thumbnails)
    if thumbnails:
        phases = ThumbnailPhases(thumbnails)
        for clients in (1, args.clients):
            profiler.phase("thumbnails_%d" % clients)
            figures["thumbnails_%d" % clients] = phases.run(clients, args.seconds)
            profiler.end()
            log("%s: thumbnails with %d clients: %.1f/s (%d failed)" %
                (server.name, clients, figures["thumbnails_%d" % clients]["per_second"],
                 figures["thumbnails_%d" % clients]["errors"]))
        # The same photos once more: a server that keeps what it made answers these from its store.
        asked = min(phases.counter.value, len(thumbnails))
        if asked:
            profiler.phase("thumbnails_again")
            figures["thumbnails_again"] = ThumbnailPhases(thumbnails[:asked]).run(args.clients, args.seconds)
            profiler.end()
            log("%s: the same thumbnails again with %d clients: %.1f/s" %
                (server.name, args.clients, figures["thumbnails_again"]["per_second"]))
    figures["rss_end_mib"] = process_tree_rss_kib(server.process.pid) / 1024
    figures["decoder_libraries_end"] = [name for name in mapped_libraries(server.process.pid) if any(
        kit in name for kit in ("libavformat", "libavcodec", "libGraphicsMagick", "libtag.so",
                                "libZorvanTagKit", "libZorvanImageKit"))]
    server.stop()
    if isinstance(server, Ours):
        # Started again on the same library: what the first start learnt (the tag cache) counts.
        server.start(tree)
        url = server.wait_for_description(time.monotonic() + args.walk_timeout)
        figures["restart_walk_complete_s"] = walk_until_complete(server, url, expected, args)[0]
        log("%s: after a restart, complete walk after %.1f s" % (server.name, figures["restart_walk_complete_s"]))
        server.stop()
    return figures


def walk_until_complete(server, url, expected, args):
    """Seconds from the server's start until a walk finds every file, and that walk."""
    deadline = server.started_at + args.walk_timeout
    while True:
        walked = walk(Browser(url))
        if not any(missing_from(walked, expected).values()):
            return time.monotonic() - server.started_at, walked
        if time.monotonic() > deadline:
            raise RuntimeError("%s: no complete walk after %d s" % (server.name, args.walk_timeout))
        time.sleep(0.2)


def build_scale_tree(tree, args):
    """Songs in SCALE_FOLDERS folders of SCALE_PER_FOLDER plus one folder of args.mp3 (kept when present)."""
    plan = {"layout": 1, "folders": args.scale_folders, "per_folder": args.scale_per_folder, "big": args.mp3}
    stamp = os.path.join(tree, ".peer_bench_scale.json")
    if os.path.exists(stamp):
        with open(stamp) as f:
            if json.load(f) == plan:
                log("scale tree: reusing %s" % tree)
                return
        shutil.rmtree(tree)
    began = time.monotonic()
    originals = os.path.join(tree, ".originals")
    os.makedirs(originals, exist_ok=True)
    mp3s = []
    for n, frequency in enumerate((330, 440, 550, 660)):
        path = os.path.join(originals, "tone%d.mp3" % n)
        run_quiet(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=%d:duration=1" % frequency,
                   "-ac", "1", "-b:a", "64k", "-c:a", "libmp3lame", path])
        mp3s.append(path)
    jobs = []
    number = 0
    folders = [("Folder %03d" % (f + 1), args.scale_per_folder) for f in range(args.scale_folders)]
    folders.append(("All", args.mp3))
    for folder, count in folders:
        os.makedirs(os.path.join(tree, "Music", folder), exist_ok=True)
        for i in range(count):
            number += 1
            tags = {"title": "Scale %06d" % number, "artist": "Artist %04d" % (number // 100),
                    "album": "Album %05d" % (number // 10), "track": str(number % 10 + 1),
                    "genre": GENRES[number % len(GENRES)], "year": str(1970 + number % 50)}
            jobs.append((os.path.join(folder, "Scale %06d.mp3" % number), tags))
    numbered = list(enumerate(jobs))
    chunks = [(mp3s, os.path.join(tree, "Music"), numbered[i::8]) for i in range(8)]
    with multiprocessing.get_context("fork").Pool(8) as pool:
        pool.map(tag_songs, chunks)
    shutil.rmtree(originals)
    with open(stamp, "w") as f:
        json.dump(plan, f)
    log("scale tree: %d songs built in %.1f s" % (number, time.monotonic() - began))


def measure_scale(server, tree, args):
    """The same service on the large tree: walk, Browse latency in the big folder, memory."""
    expected = {"audio": {"Scale %06d" % (n + 1) for n in range(args.scale_folders * args.scale_per_folder + args.mp3)},
                "image": set(), "video": set()}
    figures = {"server": server.name, "files": len(expected["audio"])}
    log("%s: starting on the scale tree (%d songs)" % (server.name, figures["files"]))
    server.start(tree)
    url = server.wait_for_description(time.monotonic() + args.walk_timeout)
    figures["walk_complete_s"], walked = walk_until_complete(server, url, expected, args)
    settled_memory(server, figures)
    log("%s: scale tree walked after %.1f s, %.1f MiB" % (server.name, figures["walk_complete_s"],
                                                        figures["rss_after_walk_mib"]))
    big = [object_id for object_id, info in walked["containers"].items()
           if info["title"] == "All" and info["total"] == args.mp3]
    if not big:
        raise RuntimeError("%s: no container of %d songs on the scale tree" % (server.name, args.mp3))
    last = max(0, args.mp3 - PAGE)
    for name, offset in (("offset0", 0), ("offset_last", last)):
        figures["latency_" + name] = latency_phase(url, big[0], offset, args.seconds, 30)
        log("%s: scale Browse at %d: p50 %.2f ms" % (server.name, offset, figures["latency_" + name]["p50_ms"]))
    server.stop()
    return figures


# ---------------------------------------------------------------------------------------------
# The report

def rows(args):
    """(label, unit, key path, better, goal as a ratio ours/peer or None)."""
    last = max(0, args.mp3 - PAGE)
    n = args.clients
    return [
        ("start until a complete walk", "s", ("walk_complete_s",), "lower", None),
        ("Browse 100 at 0, p50", "ms", ("latency_offset0", "p50_ms"), "lower", None),
        ("Browse 100 at 0, p99", "ms", ("latency_offset0", "p99_ms"), "lower", None),
        ("Browse 100 at %d, p50" % last, "ms", ("latency_offset_last", "p50_ms"), "lower", None),
        ("Browse 100 at %d, p99" % last, "ms", ("latency_offset_last", "p99_ms"), "lower", None),
        ("Browse at 0, %d clients" % n, "req/s", ("rate_offset0", "per_second"), "higher", 2.0),
        ("Browse at %d, %d clients" % (last, n), "req/s", ("rate_offset_last", "per_second"), "higher", 10.0),
        ("Browse at 0, %d threads of one client parsing each answer" % n, "req/s",
         ("parsed_rate_offset0", "per_second"), "higher", 1.0),
        ("Browse answer of 100 entries, bytes per entry", "B", ("answer_size", "bytes_per_item"), "lower", 1.0),
        ("Browse answer of 100 entries, elements per entry", "", ("answer_size", "elements_per_item"), "lower", None),
        ("Browse 100 at 0, p50, Nagle client writing headers and body apart", "ms",
         ("nagle_latency_offset0", "p50_ms"), "lower", None),
        ("stream %d MiB, 1 client" % args.stream_mib, "GB/s", ("stream_1", "gb_per_s"), "higher", 0.95),
        ("stream %d MiB, %d clients" % (args.stream_mib, n), "GB/s", ("stream_%d" % n, "gb_per_s"), "higher", 0.95),
        ("thumbnails, 1 client", "1/s", ("thumbnails_1", "per_second"), "higher", 3.0),
        ("thumbnails, %d clients" % n, "1/s", ("thumbnails_%d" % n, "per_second"), "higher", 3.0),
        ("thumbnails asked before, %d clients" % n, "1/s", ("thumbnails_again", "per_second"), "higher", 10.0),
        ("resident memory at start", "MiB", ("rss_at_start_mib",), "lower", None),
        ("resident memory after walk", "MiB", ("rss_after_walk_mib",), "lower", 1.0),
        ("resident memory after walk, main process", "MiB", ("rss_after_walk_main_process_mib",), "lower", None),
    ]


def lookup(figures, path):
    value = figures
    for key in path:
        if not isinstance(value, dict) or key not in value:
            return None
        value = value[key]
    return value


PEERS = (("peer", "MiniDLNA"), ("dms", "dms"))


def table(results, args):
    """The report: ours, each peer, ours/peer per peer; goals are ratios to MiniDLNA."""
    ours = results.get("ours", {})
    peers = [(key, name) for key, name in PEERS if key in results]
    fmt = lambda v: "-" if v is None else ("%.2f" % v if v < 100 else "%.0f" % v)
    lines = ["| measure | unit | ZorvanService | %s | %s | goal |" % (
                 " | ".join(name for _, name in peers), " | ".join("ours/" + name for _, name in peers)),
             "|---|---|---:|%s%s---|" % ("---:|" * len(peers), "---:|" * len(peers))]
    out = []
    n = args.clients
    repeated = False
    for label, unit, path, better, goal in rows(args):
        a = lookup(ours, path)
        values = [lookup(results[key], path) for key, _ in peers]
        ratios = [a / b if a is not None and b else None for b in values]
        first = lookup(results.get("peer", {}), path)
        ratio = a / first if a is not None and first else None
        if goal is None:
            mark = ""
        elif ratio is None:
            mark = "n/a"
        elif better == "higher":
            mark = ("met" if ratio >= goal else "missed") + " (>= %gx MiniDLNA)" % goal
        else:
            mark = ("met" if ratio <= goal else "missed") + " (<= %gx MiniDLNA)" % goal
        if goal is not None and path[0] in ("thumbnails_1", "thumbnails_%d" % n) \
                and lookup(ours, (path[0], "repeated_photos")):
            mark = "n/a (repeats)"
        # A phase of first thumbnails that ran out of photos asked for some a second time.
        starred = lambda figures, v: fmt(v) + ("*" if path[0] in ("thumbnails_1", "thumbnails_%d" % n)
                                               and lookup(figures, (path[0], "repeated_photos")) else "")
        if any(lookup(f, (path[0], "repeated_photos")) for f in [ours] + [results[k] for k, _ in peers]) \
                and path[0] != "thumbnails_again":
            repeated = True
        lines.append("| %s | %s | %s | %s | %s | %s |" % (label, unit, starred(ours, a),
                                                         " | ".join(starred(results[k], v) for (k, _), v in zip(peers, values)),
                                                         " | ".join("-" if r is None else "%.2f" % r for r in ratios),
                                                         mark))
        out.append({"measure": label, "unit": unit, "ours": a, "peers": dict(zip([n for _, n in peers], values)),
                    "better": better, "goal_ratio_to_minidlna": goal})
    blank = " | ".join("" for _ in peers)
    growth = lambda f: (lookup(f, ("latency_offset_last", "p50_ms")) / lookup(f, ("latency_offset0", "p50_ms"))
                        if lookup(f, ("latency_offset0", "p50_ms")) else None)
    g = [growth(ours)] + [growth(results[key]) for key, _ in peers]
    lines.append("| p50 at %d / p50 at 0 | x | %s | %s | %s | no growth (ours) |" % (
        max(0, args.mp3 - PAGE), fmt(g[0]), " | ".join(fmt(v) for v in g[1:]), blank))
    # Rows of ours alone, against its own figures.
    own = []
    restart, first_walk = ours.get("restart_walk_complete_s"), ours.get("walk_complete_s")
    if restart is not None and first_walk:
        own.append(("start until a complete walk, after a restart", "s", restart, restart / first_walk,
                    "<= 0.5x the first walk", restart / first_walk <= 0.5))
    scale = results.get("scale")
    if scale:
        n = scale["files"]
        for label, unit, path, goal, text in (
                ("start until a complete walk", "s", ("walk_complete_s",), None, ""),
                ("Browse 100 at 0, p50", "ms", ("latency_offset0", "p50_ms"), 1.5, "<= 1.5x at 10,000"),
                ("Browse 100 at %d, p50" % max(0, args.mp3 - PAGE), "ms", ("latency_offset_last", "p50_ms"), 1.5,
                 "<= 1.5x at 10,000"),
                ("resident memory after walk", "MiB", ("rss_after_walk_mib",), 2.0, "<= 2x at 10,000")):
            value, base = lookup(scale, path), lookup(ours, path)
            ratio = value / base if value is not None and base else None
            own.append(("%s files: %s" % (format(n, ","), label), unit, value, ratio, text,
                        None if goal is None or ratio is None else ratio <= goal))
    if repeated:
        lines.append("")
        lines.append("\\* the phase ran out of photos not asked for before: some of its requests were repeats")
    if own:
        lines += ["", "| measure (ours alone) | unit | ZorvanService | ratio to ours at 10,000 / first walk | goal |",
                  "|---|---|---:|---:|---|"]
        for label, unit, value, ratio, text, met in own:
            mark = "" if met is None else ("met" if met else "missed") + " (%s)" % text
            lines.append("| %s | %s | %s | %s | %s |" % (label, unit, fmt(value), fmt(ratio), mark))
            out.append({"measure": label, "unit": unit, "ours": value, "ratio_to_own": ratio, "goal": text})
    return "\n".join(lines), out


def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    # Other work on the machine shows in the figures: the load is kept beside them.
    dms = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "anacrolix-dms"], capture_output=True, text=True)
    return {"cpus": os.cpu_count(), "cpu": model, "load_average": os.getloadavg(),
            "server_cpus": sorted(Server.cpus or ()), "client_cpus": sorted(os.sched_getaffinity(0)),
            "minidlna": subprocess.run(["minidlnad", "-V"], capture_output=True, text=True).stdout.strip().splitlines()[-1],
            "dms": dms.stdout.strip()}


# ---------------------------------------------------------------------------------------------

def cpu_list(text):
    """A set of processors written as taskset -c takes them: 4, 4-5 or 0,2-3."""
    cpus = set()
    try:
        for part in text.split(","):
            first, _, last = part.partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
    except ValueError:
        raise argparse.ArgumentTypeError("not a processor list: %r" % text)
    if not cpus or not cpus <= os.sched_getaffinity(0):
        raise argparse.ArgumentTypeError("processors %r are not all available to this process" % text)
    return cpus


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(REPO, "build/default/bin"),
                        help="folder holding ZorvanService, zorvanctl and libBnxLog.so (default: build/default/bin)")
    parser.add_argument("--json", default=os.path.join(REPO, "build", "peer_bench.json"),
                        help="where to write the figures (default: build/peer_bench.json)")
    parser.add_argument("--mp3", type=int, default=10000, help="songs (default: %(default)s)")
    parser.add_argument("--photos", type=int, default=2000, help="photos (default: %(default)s)")
    parser.add_argument("--photo-size", default="4000x3000", help="photo size (default: %(default)s)")
    parser.add_argument("--videos", type=int, default=100, help="short clips (default: %(default)s)")
    parser.add_argument("--stream-mib", type=int, default=1024, help="size of the streamed file (default: %(default)s)")
    parser.add_argument("--clients", type=int, default=8, help="concurrent clients (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each timed phase (default: %(default)s)")
    parser.add_argument("--walk-timeout", type=float, default=300.0,
                        help="seconds each server gets to offer the whole tree (default: %(default)s)")
    parser.add_argument("--tree", help="build (or reuse) the media tree in this folder and keep it")
    parser.add_argument("--work", help="keep the servers' folders (settings, databases, logs) in this folder")
    parser.add_argument("--only", choices=("ours", "peer", "dms"), help="measure one server")
    parser.add_argument("--no-dms", action="store_true", help="leave out the second peer, anacrolix-dms")
    parser.add_argument("--scale", action="store_true",
                        help="also measure ours on a large tree: --scale-folders folders of --scale-per-folder "
                             "songs plus one folder of --mp3 songs (100 x 1,000 + 10,000 by default)")
    parser.add_argument("--scale-folders", type=int, default=100, help="folders of the scale tree (default: %(default)s)")
    parser.add_argument("--scale-per-folder", type=int, default=1000,
                        help="songs per folder of the scale tree (default: %(default)s)")
    parser.add_argument("--scale-tree", help="build (or reuse) the scale tree in this folder and keep it")
    parser.add_argument("--browse-only", action="store_true",
                        help="measure the walk and the Browse rows only (no streaming, thumbnails or restart)")
    parser.add_argument("--server-cpus", type=cpu_list,
                        help="processors the servers run on, e.g. 4 or 4-5 (default: any)")
    parser.add_argument("--client-cpus", type=cpu_list,
                        help="processors the benchmark and its clients run on, once the tree is built (default: any)")
    parser.add_argument("--perf", help="record ZorvanService's CPU profile per phase into this folder")
    parser.add_argument("--smoke", action="store_true",
                        help="a small tree and short phases: checks the chain in about half a minute")
    args = parser.parse_args(argv)
    if args.smoke:
        args.mp3, args.photos, args.videos, args.stream_mib, args.seconds = 300, 20, 5, 32, 1.0
        args.photo_size = "800x600"
        args.scale_folders, args.scale_per_folder = 5, 100
    return args


def main(argv):
    args = parse_args(argv)
    if not os.environ.get(NAMESPACE_MARK):
        return enter_namespace(argv)
    set_up_loopback()
    for program in ("ffmpeg", "gm", "minidlnad", "bash") + (() if args.no_dms else ("dms",)):
        if shutil.which(program) is None:
            sys.exit("peer_bench: %s is missing (see deps/debian-packages.txt)" % program)
    if args.only != "peer" and not os.path.exists(os.path.join(args.bin, "ZorvanService")):
        sys.exit("peer_bench: no ZorvanService in %s; build it or pass --bin" % args.bin)
    if args.perf:
        os.makedirs(args.perf, exist_ok=True)

    scratch = tempfile.mkdtemp(prefix="peer_bench.")
    work = args.work or scratch
    try:
        tree = os.path.abspath(args.tree) if args.tree else os.path.join(scratch, "tree")
        os.makedirs(tree, exist_ok=True)
        build_tree(tree, args)
        expected = expected_titles(args)
        # Pinned only now: building the tree wants every processor.
        Server.cpus = args.server_cpus
        if args.client_cpus:
            os.sched_setaffinity(0, args.client_cpus)
        results = {"machine": machine(), "sizes": {"mp3": args.mp3, "photos": args.photos, "photo_size": args.photo_size,
                                                   "videos": args.videos, "stream_mib": args.stream_mib},
                   "clients": args.clients, "seconds_per_phase": args.seconds}
        servers = []
        if args.only in (None, "ours"):
            servers.append(("ours", Ours(os.path.join(work, "ours"), os.path.abspath(args.bin))))
        if args.only in (None, "peer"):
            servers.append(("peer", Peer(os.path.join(work, "peer"))))
        if args.only in (None, "dms") and not args.no_dms:
            servers.append(("dms", Dms(os.path.join(work, "dms"))))
        for key, server in servers:
            try:
                results[key] = measure(server, tree, args, expected, args.perf if key == "ours" else None)
            finally:
                server.stop()
        if args.scale and args.only in (None, "ours"):
            scale_tree = os.path.abspath(args.scale_tree) if args.scale_tree else os.path.join(scratch, "scale")
            os.makedirs(scale_tree, exist_ok=True)
            build_scale_tree(scale_tree, args)
            server = Ours(os.path.join(work, "ours-scale"), os.path.abspath(args.bin))
            try:
                results["scale"] = measure_scale(server, scale_tree, args)
            finally:
                server.stop()
        text, rows_out = table(results, args)
        results["table"] = rows_out
        results["machine"]["load_average_at_end"] = os.getloadavg()
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, default=list)
        print(text)
        log("figures written to %s" % args.json)
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
