#!/usr/bin/python3
"""A GUPnP control point that checks a MediaServer:1 device on the loopback interface.

Usage: control_point.py MARKER_FILE SECONDS
Finds the first MediaServer:1 device, reads its names and services, fetches every icon of its
description, calls the ConnectionManager actions, subscribes to the ConnectionManager events
and waits for the initial event. Then it writes MARKER_FILE and waits (up to SECONDS) for the
device to go away. Prints one JSON object with what it saw. Run it only inside a network
namespace of its own.
"""
import os
import sys
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests",
                                "support"))
from image_facts import image_facts  # noqa: E402
from upnp_action import NoAnswer, call_action, watch_device  # noqa: E402

CM = "urn:schemas-upnp-org:service:ConnectionManager:1"
RESUBSCRIBE_SECONDS = 5
DEVICE_NS = "{urn:schemas-upnp-org:device-1-0}"


def fetch_icons(location):
    with urllib.request.urlopen(location, timeout=5) as reply:
        root = ET.fromstring(reply.read())
    icons = []
    for icon in root.iter(DEVICE_NS + "icon"):
        url = urllib.parse.urljoin(location, icon.findtext(DEVICE_NS + "url"))
        entry = {"url": url, "mimetype": icon.findtext(DEVICE_NS + "mimetype"),
                 "announced": [int(icon.findtext(DEVICE_NS + n)) for n in ("width", "height", "depth")]}
        with urllib.request.urlopen(url, timeout=5) as reply:
            entry["contentType"] = reply.headers.get("Content-Type")
            entry["facts"] = image_facts(reply.read())
        icons.append(entry)
    return icons


def call(proxy, name, inputs, outputs):
    names = [n for n, _ in inputs]
    values = []
    for _, value in inputs:
        v = GObject.Value()
        v.init(GObject.TYPE_INT)
        v.set_int(value)
        values.append(v)
    action = GUPnP.ServiceProxyAction.new_from_list(name, names, values)
    call_action(proxy, action, name)
    ok, results = action.get_result_list([n for n, _ in outputs], [t for _, t in outputs])
    return dict(zip([n for n, _ in outputs], results)) if ok else None


def main():
    marker, seconds = sys.argv[1], float(sys.argv[2])
    result = {"found": False, "removed": False}
    context = GUPnP.Context.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
    point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
    loop = GLib.MainLoop()
    state = {"device": None, "cm": None}

    def on_event(_proxy, variable, value, _data=None):
        result.setdefault("events", {})[variable] = value
        if not result.get("ready"):
            result["ready"] = True
            with open(marker, "w") as f:
                f.write("ready\n")

    def on_available(_point, device):
        if state["device"] is not None:
            return
        state["device"] = device
        result["found"] = True
        result["udn"] = device.get_udn()
        result["friendlyName"] = device.get_friendly_name()
        result["manufacturer"] = device.get_manufacturer()
        result["modelName"] = device.get_model_name()
        result["serviceTypes"] = sorted(device.list_service_types())
        result["location"] = device.get_location()
        try:
            result["icons"] = fetch_icons(device.get_location())
        except Exception as error:  # reported, not raised: the caller checks the JSON
            result["iconError"] = repr(error)
        cm = device.get_service(CM)
        state["cm"] = cm
        try:
            result["GetProtocolInfo"] = call(cm, "GetProtocolInfo", [],
                                             [("Source", GObject.TYPE_STRING), ("Sink", GObject.TYPE_STRING)])
            result["GetCurrentConnectionIDs"] = call(cm, "GetCurrentConnectionIDs", [],
                                                     [("ConnectionIDs", GObject.TYPE_STRING)])
            result["GetCurrentConnectionInfo"] = call(
                cm, "GetCurrentConnectionInfo", [("ConnectionID", 0)],
                [("RcsID", GObject.TYPE_INT), ("AVTransportID", GObject.TYPE_INT),
                 ("ProtocolInfo", GObject.TYPE_STRING), ("PeerConnectionManager", GObject.TYPE_STRING),
                 ("PeerConnectionID", GObject.TYPE_INT), ("Direction", GObject.TYPE_STRING),
                 ("Status", GObject.TYPE_STRING)])
        except (GLib.Error, NoAnswer) as error:
            result["actionError"] = str(error) if isinstance(error, NoAnswer) else error.message
        cm.add_notify("SourceProtocolInfo", GObject.TYPE_STRING, on_event, None)
        # A refused or lost subscription is reported, so a missing event says why.
        cm.connect("subscription-lost", lambda _proxy, error: result.setdefault("subscriptionLost", error.message))
        cm.set_subscribed(True)
        GLib.timeout_add_seconds(RESUBSCRIBE_SECONDS, resubscribe_while_silent)

    # GUPnP answers 200 to an event whose SID it has not yet taken from its SUBSCRIBE's
    # answer, and drops it. The host writes that answer before it opens the initial event's
    # connection, but GUPnP reads both in one main loop: when the host and this process share
    # a busy processor, both are waiting when the loop wakes, and the event's handler can run
    # before the answer's callback has stored the SID (on one busy processor, runs were seen
    # whose initial event was answered 200 at the first try and never reported). A control
    # point that hears nothing subscribes again (as GUPnP itself does on a gap in the
    # sequence); how often is in the JSON.
    def resubscribe_while_silent():
        if result.get("ready") or state["cm"] is None:
            return False
        result["resubscribed"] = result.get("resubscribed", 0) + 1
        state["cm"].set_subscribed(False)
        state["cm"].set_subscribed(True)
        return True

    watch_device(point, loop, seconds, on_available, state, result)


if __name__ == "__main__":
    main()
