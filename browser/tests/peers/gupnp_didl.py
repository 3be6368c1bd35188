#!/usr/bin/python3
"""GUPnP-AV's DIDL-Lite parse of the Browse answers a logging proxy saw, as the oracle for the
browser's records.

Usage: gupnp_didl.py PROXY_LOG OBJECT_ID
Prints one JSON line per object of the BrowseDirectChildren answers for OBJECT_ID, in order.
"""
import json
import sys
import xml.etree.ElementTree as ET

import gi

gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GUPnPAV  # noqa: E402

SOAP = "{http://schemas.xmlsoap.org/soap/envelope/}"


def results(log, object_id):
    for line in open(log):
        entry = json.loads(line)
        if entry.get("action") != "Browse" or entry.get("BrowseFlag") != "BrowseDirectChildren":
            continue
        if entry.get("ObjectID") != object_id:
            continue
        body = ET.fromstring(entry["response"]).find(SOAP + "Body")
        answer = list(body)[0]
        yield answer.findtext("Result") or ""


def main():
    objects = []

    def on_object(_parser, obj):
        res = []
        for r in obj.get_resources():
            info = r.get_protocol_info()
            res.append({"url": r.get_uri(), "protocol": info.get_protocol() if info else "",
                        "network": info.get_network() if info else "", "mime": info.get_mime_type() if info else "",
                        "profile": (info.get_dlna_profile() or "") if info else "", "size": r.get_size64(),
                        "duration": r.get_duration(), "width": r.get_width(), "height": r.get_height()})
        objects.append({"kind": "container" if isinstance(obj, GUPnPAV.DIDLLiteContainer) else "item",
                        "id": obj.get_id(), "parentID": obj.get_parent_id(), "title": obj.get_title(),
                        "class": obj.get_upnp_class(), "res": res})

    parser = GUPnPAV.DIDLLiteParser()
    parser.connect("object-available", on_object)
    for text in results(sys.argv[1], sys.argv[2]):
        if not text:
            continue
        try:
            parser.parse_didl(text)
        except GLib.Error as error:
            # GUPnP-AV refuses a DIDL-Lite without objects; it holds no record either way.
            if "Empty 'DIDL-Lite' node" not in error.message:
                raise
    for entry in objects:
        print(json.dumps(entry))


if __name__ == "__main__":
    main()
