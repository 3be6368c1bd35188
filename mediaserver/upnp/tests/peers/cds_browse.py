#!/usr/bin/python3
"""A GUPnP control point that browses a MediaServer:1 device's ContentDirectory on loopback.

Usage: cds_browse.py MODE SECONDS [DENIED_ID]
  browse   walks the whole tree from "0" in pages of 4 with BrowseDirectChildren, parses every
           answer with GUPnP-AV's DIDL-Lite parser (and reads the raw attributes beside it), asks
           BrowseMetadata of every object, fetches every res URL and album-art URL over HTTP
           (status, Content-Type, contentFeatures.dlna.org or null when the server sent none,
           the decoded picture or stream size),
           and tries the paging and the fault cases (DENIED_ID: a container the client may not see)
  faults   only the fault cases: Browse of "0" (705 expected from a refused device)
  xbox     the requests of an Xbox 360: Browse "15", "16", "17" and Search "4", "5", "6", "7",
           "F", "1" with an artist, and the artist containers it got
  updates  subscribes to the ContentDirectory's events and reads GetSystemUpdateID; once the
           initial event has come, writes the file DENIED_ID (here: a marker for the test to
           change the library) and waits for an event whose SystemUpdateID is higher, then reads
           GetSystemUpdateID again
Prints one JSON object with what it saw. Run it only inside a network namespace of its own.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import urllib.request
import xml.etree.ElementTree as ET

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GObject, GSSDP, GUPnP, GUPnPAV  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests",
                                "support"))
from image_facts import image_facts  # noqa: E402
from upnp_action import call_action, in_values  # noqa: E402

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/",
      "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/", "dlna": "urn:schemas-dlna-org:metadata-1-0/"}
OUTS = [("Result", GObject.TYPE_STRING), ("NumberReturned", GObject.TYPE_UINT),
        ("TotalMatches", GObject.TYPE_UINT), ("UpdateID", GObject.TYPE_UINT)]


def call(proxy, name, inputs, outputs):
    """The action's out values as a dict, or {"error": code} for a SOAP fault."""
    names = [key for key, _ in inputs]
    values = in_values([value for _, value in inputs])
    action = GUPnP.ServiceProxyAction.new_from_list(name, names, values)
    try:
        call_action(proxy, action, "%s(%s)" % (name, dict(inputs)))
        ok, results = action.get_result_list([n for n, _ in outputs], [t for _, t in outputs])
    except GLib.Error as error:
        return {"error": error.code, "message": error.message}
    if not ok:
        return {"error": -1}
    return dict(zip([n for n, _ in outputs], results))


def browse(proxy, object_id, flag, start=0, count=0):
    return call(proxy, "Browse", [("ObjectID", object_id), ("BrowseFlag", flag), ("Filter", "*"),
                                  ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", "")], OUTS)


def search(proxy, container, criteria, start=0, count=0):
    return call(proxy, "Search", [("ContainerID", container), ("SearchCriteria", criteria), ("Filter", "*"),
                                  ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", "")], OUTS)


def parse_with_gupnp_av(didl):
    """What GUPnP-AV's parser makes of the document: its objects as dicts."""
    seen = []

    def on_object(_parser, obj):
        entry = {"id": obj.get_id(), "parentID": obj.get_parent_id(), "class": obj.get_upnp_class(),
                 "title": obj.get_title(), "container": isinstance(obj, GUPnPAV.DIDLLiteContainer),
                 "resources": []}
        if entry["container"]:
            entry["childCount"] = obj.get_child_count()
        for res in obj.get_resources():
            info = res.get_protocol_info()
            entry["resources"].append({"uri": res.get_uri(), "mime": info.get_mime_type(),
                                       "profile": info.get_dlna_profile(), "width": res.get_width(),
                                       "height": res.get_height(), "duration": res.get_duration(),
                                       "bitrate": res.get_bitrate()})
        seen.append(entry)

    parser = GUPnPAV.DIDLLiteParser()
    parser.connect("object-available", on_object)
    try:
        parser.parse_didl(didl)
    except GLib.Error as error:
        return None, error.message
    return seen, None


def raw_objects(didl):
    """The raw elements and attributes, as the writer put them."""
    objects = []
    for element in ET.fromstring(didl):
        tag = element.tag.split("}")[1]
        entry = {"element": tag, "attributes": dict(element.attrib), "fields": {}, "res": []}
        for child in element:
            name = child.tag
            for prefix, uri in NS.items():
                name = name.replace("{%s}" % uri, "" if prefix == "d" else prefix + ":")
            if name == "res":
                attributes = {k.replace("{%s}" % NS["dlna"], "dlna:"): v for k, v in child.attrib.items()}
                entry["res"].append({"url": child.text, "attributes": attributes})
            elif name == "upnp:albumArtURI":
                entry["albumArt"] = {"url": child.text,
                                     "profile": child.attrib.get("{%s}profileID" % NS["dlna"])}
            else:
                entry["fields"][name] = child.text or ""
        objects.append(entry)
    return objects


PROBED = {}


def stream_facts(data):
    """Width, height and duration that ffprobe reads from the bytes.

    The same bytes are probed once: the paging items all serve one file in the same variants,
    and each ffprobe costs most of a second of processor time in loading its libraries."""
    key = hashlib.sha256(data).hexdigest()
    if key not in PROBED:
        PROBED[key] = probe_bytes(data)
    return PROBED[key]


def probe_bytes(data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height:format=duration",
                                "-of", "json", f.name], capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        return None
    report = json.loads(probe.stdout)
    facts = {"duration": float(report.get("format", {}).get("duration", 0))}
    for stream in report.get("streams", []):
        if stream.get("width"):
            facts["size"] = [stream["width"], stream["height"]]
    return facts


def fetch(url, mime):
    try:
        with urllib.request.urlopen(url, timeout=20) as reply:
            data = reply.read()
            answer = {"status": reply.status, "contentType": reply.headers.get("Content-Type", ""),
                      "contentFeatures": reply.headers.get("contentFeatures.dlna.org"), "length": len(data)}
    except Exception as error:  # reported, not raised: the caller checks the JSON
        return {"error": repr(error)}
    if mime.startswith("image/"):
        facts = image_facts(data)
        answer["size"] = facts[1:3] if facts else None
    elif mime.startswith("video/") or mime.startswith("audio/"):
        facts = stream_facts(data)
        if facts:
            answer.update(facts)
    return answer


def walk(proxy, result):
    """Every object under "0", browsed in pages of 4, with its metadata and its fetched resources."""
    objects, queue, seen = {}, ["0"], set()
    while queue:
        container = queue.pop(0)
        if container in seen:
            continue
        seen.add(container)
        start, total, children = 0, None, []
        while total is None or start < total:
            answer = browse(proxy, container, "BrowseDirectChildren", start, 4)
            if "error" in answer:
                result["faults"][container] = answer["error"]
                break
            parsed, error = parse_with_gupnp_av(answer["Result"])
            raw = raw_objects(answer["Result"])
            # GUPnP-AV refuses a document without objects; an empty container answers one.
            if error and not (raw == [] and answer["NumberReturned"] == 0):
                result["parseErrors"].append(error)
                break
            parsed = parsed or []
            if len(parsed) != answer["NumberReturned"] or len(raw) != len(parsed):
                result["countErrors"].append([container, start, answer["NumberReturned"], len(parsed), len(raw)])
            total = answer["TotalMatches"]
            if answer["NumberReturned"] == 0:
                break
            start += answer["NumberReturned"]
            for entry, element in zip(parsed, raw):
                entry["raw"] = element
                children.append(entry)
                if entry["container"]:
                    queue.append(entry["id"])
        result["listed"][container] = [c["id"] for c in children]
        for child in children:
            objects.setdefault(child["id"], child)
    for object_id, entry in objects.items():
        answer = browse(proxy, object_id, "BrowseMetadata")
        parsed, error = parse_with_gupnp_av(answer.get("Result", ""))
        entry["metadata"] = {"error": answer.get("error"), "count": answer.get("NumberReturned"),
                             "ids": [p["id"] for p in parsed or []]}
    fetched = {}
    for entry in objects.values():
        for res in entry["raw"]["res"]:
            url = res["url"]
            mime = res["attributes"].get("protocolInfo", "::").split(":")[2]
            if url not in fetched:
                fetched[url] = fetch(url, mime)
            res["fetched"] = fetched[url]
        art = entry["raw"].get("albumArt")
        if art and art["url"] not in fetched:
            fetched[art["url"]] = fetch(art["url"], "image/jpeg")
        if art:
            art["fetched"] = fetched[art["url"]]
    result["objects"] = list(objects.values())


def run_browse(proxy, result, denied):
    result.update({"faults": {}, "parseErrors": [], "countErrors": [], "listed": {}})
    root = browse(proxy, "0", "BrowseMetadata")
    result["rootMetadata"] = raw_objects(root["Result"]) if "Result" in root else root
    walk(proxy, result)
    result["badFlag"] = browse(proxy, "0", "BrowseSomething").get("error")
    result["denied"] = {flag: browse(proxy, denied, flag).get("error")
                        for flag in ("BrowseDirectChildren", "BrowseMetadata")}
    paging_id = next((o["id"] for o in result["objects"] if o["title"] == "Paging"), None)
    result["paging"] = []
    for start, count in ((0, 0), (5, 4), (10, 10), (12, 5)):
        answer = browse(proxy, paging_id, "BrowseDirectChildren", start, count)
        parsed, _ = parse_with_gupnp_av(answer.get("Result", ""))
        result["paging"].append({"start": start, "count": count, "returned": answer.get("NumberReturned"),
                                 "total": answer.get("TotalMatches"), "titles": [p["title"] for p in parsed or []]})


def run_xbox(proxy, result):
    def listed(answer):
        if "error" in answer:
            return answer
        return {"returned": answer["NumberReturned"], "total": answer["TotalMatches"],
                "updateID": answer["UpdateID"], "objects": raw_objects(answer["Result"]),
                "parsed": len(parse_with_gupnp_av(answer["Result"])[0] or [])}

    result["browse"] = {i: listed(browse(proxy, i, "BrowseDirectChildren", 0, 5000)) for i in ("15", "16", "17")}
    criteria = {"4": 'upnp:class derivedfrom "object.item.audioItem"',
                "5": 'upnp:class = "object.container.genre.musicGenre"',
                "6": 'upnp:class = "object.container.person.musicArtist"',
                "7": 'upnp:class = "object.container.album.musicAlbum"',
                "F": 'upnp:class = "object.container.playlistContainer"',
                "1": '(upnp:class derivedfrom "object.item.audioItem" and (upnp:artist = "O\'Brien"))'}
    result["search"] = {i: listed(search(proxy, i, c)) for i, c in criteria.items()}
    result["containers"] = {}
    for i in ("5", "6", "7"):
        for obj in result["search"][i].get("objects", []):
            cid = obj["attributes"]["id"]
            result["containers"][cid] = listed(search(proxy, cid, criteria["4"]))
    for answer in list(result["browse"].values()) + list(result["search"].values()):
        for obj in answer.get("objects", []):
            for res in obj["res"]:
                res["fetched"] = fetch(res["url"], res["attributes"].get("protocolInfo", "::").split(":")[2])


RESUBSCRIBE_SECONDS = 5


def run_updates(proxy, result, marker, loop):
    ids = [("Id", GObject.TYPE_UINT)]
    result["initial"] = call(proxy, "GetSystemUpdateID", [], ids).get("Id")
    result["events"] = []

    def on_event(_proxy, _variable, value, _data=None):
        result["events"].append(value)
        if not result.get("markerWritten"):
            # The initial event: the subscription stands, the library may change now.
            result["markerWritten"] = True
            with open(marker, "w") as f:
                f.write("subscribed\n")
        elif isinstance(result["initial"], int) and value > result["initial"]:
            result["after"] = call(proxy, "GetSystemUpdateID", [], ids).get("Id")
            loop.quit()

    # GUPnP may drop an initial event that comes before it has read its SUBSCRIBE's answer
    # (see control_point.py): a control point that hears nothing subscribes again.
    def resubscribe_while_silent():
        if result.get("markerWritten"):
            return False
        result["resubscribed"] = result.get("resubscribed", 0) + 1
        proxy.set_subscribed(False)
        proxy.set_subscribed(True)
        return True

    proxy.add_notify("SystemUpdateID", GObject.TYPE_UINT, on_event, None)
    proxy.connect("subscription-lost", lambda _proxy, error: result.setdefault("subscriptionLost", error.message))
    proxy.set_subscribed(True)
    GLib.timeout_add_seconds(RESUBSCRIBE_SECONDS, resubscribe_while_silent)


def main():
    mode, seconds = sys.argv[1], float(sys.argv[2])
    denied = sys.argv[3] if len(sys.argv) > 3 else ""
    result = {"found": False}
    context = GUPnP.Context.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
    point = GUPnP.ControlPoint.new(context, CDS)
    loop = GLib.MainLoop()

    def on_available(_point, proxy):
        if result["found"]:
            return
        result["found"] = True
        try:
            if mode == "browse":
                run_browse(proxy, result, denied)
            elif mode == "faults":
                result["root"] = browse(proxy, "0", "BrowseDirectChildren").get("error")
                result["search"] = search(proxy, "4", "").get("error")
            elif mode == "xbox":
                run_xbox(proxy, result)
            elif mode == "updates":
                run_updates(proxy, result, denied, loop)
                return
        except Exception as error:  # reported, not raised: the caller checks the JSON
            import traceback
            result["exception"] = traceback.format_exc()
        loop.quit()

    point.connect("service-proxy-available", on_available)
    point.set_active(True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    sys.stdout.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
