#!/usr/bin/python3
"""A GUPnP control point that walks a MediaServer:1 device from the root down to its media.

Usage: walk_server.py MARKER_FILE SECONDS
Finds the first MediaServer:1 device on loopback and browses its ContentDirectory from "0"
with BrowseDirectChildren, depth first, until it has seen an audio or video item with an
http-get resource and a JPEG_TN thumbnail (a res or an album-art URL). Then it writes
MARKER_FILE and waits (up to SECONDS in all) for the device to go away. Prints one JSON
object with what it saw. Run it only inside a network namespace of its own.
"""
import json
import os
import sys
import xml.etree.ElementTree as ET

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests",
                                "support"))
from upnp_action import call_action, in_values, watch_device  # noqa: E402

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"
UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"
DLNA = "{urn:schemas-dlna-org:metadata-1-0/}"


def browse_children(proxy, object_id):
    names = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"]
    values = in_values([object_id, "BrowseDirectChildren", "*", 0, 0, ""])
    action = GUPnP.ServiceProxyAction.new_from_list("Browse", names, values)
    call_action(proxy, action, "Browse(%s)" % object_id)
    ok, results = action.get_result_list(["Result"], [GObject.TYPE_STRING])
    if not ok:
        raise RuntimeError("Browse %s gave no result" % object_id)
    return ET.fromstring(results[0])


def walk(proxy, result):
    """Depth-first walk; fills result["item"] and result["thumbnail"]."""
    stack = [("0", ["0"])]
    visited = 0
    while stack and visited < 200:
        object_id, path = stack.pop()
        visited += 1
        children = browse_children(proxy, object_id)
        containers = []
        for element in children:
            tag = element.tag.replace(DIDL, "")
            child_id = element.attrib.get("id")
            if tag == "container":
                containers.append((child_id, path + [child_id]))
                continue
            upnp_class = element.findtext(UPNP + "class") or ""
            for art in element.findall(UPNP + "albumArtURI"):
                if art.attrib.get(DLNA + "profileID") == "JPEG_TN" and "thumbnail" not in result:
                    result["thumbnail"] = {"url": art.text, "from": child_id}
            for res in element.findall(DIDL + "res"):
                info = res.attrib.get("protocolInfo", "")
                if "DLNA.ORG_PN=JPEG_TN" in info and "thumbnail" not in result:
                    result["thumbnail"] = {"url": res.text, "from": child_id}
                media = upnp_class.startswith("object.item.audioItem") or upnp_class.startswith(
                    "object.item.videoItem")
                if media and info.startswith("http-get:") and "item" not in result:
                    result["item"] = {"id": child_id, "title": element.findtext(DC + "title"), "class": upnp_class,
                                      "url": res.text, "protocolInfo": info, "path": path + [child_id]}
            if "item" in result and "thumbnail" in result:
                return
        stack.extend(reversed(containers))


def main():
    marker, seconds = sys.argv[1], float(sys.argv[2])
    result = {"found": False, "removed": False}
    context = GUPnP.Context.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
    point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
    loop = GLib.MainLoop()
    state = {"device": None}

    def on_available(_point, device):
        if state["device"] is not None:
            return
        state["device"] = device
        result["found"] = True
        result["udn"] = device.get_udn()
        result["friendlyName"] = device.get_friendly_name()
        result["location"] = device.get_location()
        try:
            walk(device.get_service(CDS), result)
        except Exception as error:  # reported, not raised: the caller checks the JSON
            result["browseError"] = repr(error)
        with open(marker, "w") as f:
            f.write(json.dumps(result) + "\n")

    watch_device(point, loop, seconds, on_available, state, result)


if __name__ == "__main__":
    main()
