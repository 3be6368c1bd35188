#!/usr/bin/python3
"""Lists what SSDP announces on the loopback interface, as a GSSDP resource browser sees it.

Usage: ssdp_discover.py TARGET SECONDS
Prints one JSON object: {"available": {usn: [locations]}, "unavailable": [usn, ...]}.
Run it only inside a network namespace of its own.
"""
import json
import sys

import gi

gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP  # noqa: E402


def main():
    target, seconds = sys.argv[1], float(sys.argv[2])
    client = GSSDP.Client.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
    browser = GSSDP.ResourceBrowser.new(client, target)
    available, unavailable = {}, []
    browser.connect("resource-available", lambda _b, usn, locations: available.__setitem__(usn, list(locations)))
    browser.connect("resource-unavailable", lambda _b, usn: unavailable.append(usn))
    browser.set_active(True)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    print(json.dumps({"available": available, "unavailable": unavailable}))


if __name__ == "__main__":
    main()
