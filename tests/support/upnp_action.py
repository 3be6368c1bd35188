"""A GUPnP action call with a time limit of its own, for the control points the tests run.

GUPnP's call_action waits for the answer on the calling thread without a limit: a server that
never answers would hold the control point until the test's own limit ends the whole run, with
nothing said about which call hung. Here a timer cancels the call instead and NoAnswer names it.
"""
import json
import threading

import gi

gi.require_version("GUPnP", "1.6")
from gi.repository import Gio, GLib, GObject  # noqa: E402

CALL_SECONDS = 30


class NoAnswer(RuntimeError):
    pass


def call_action(proxy, action, name, seconds=CALL_SECONDS):
    """Runs `action` (named `name` in the message) on `proxy`; GLib.Error for a fault as before."""
    cancellable = Gio.Cancellable()
    timer = threading.Timer(seconds, cancellable.cancel)
    timer.start()
    try:
        proxy.call_action(action, cancellable)
    except GLib.Error:
        if cancellable.is_cancelled():
            raise NoAnswer("%s got no answer within %g s" % (name, seconds)) from None
        raise
    finally:
        timer.cancel()


def in_values(values):
    """An action's in values as GUPnP takes them: whole numbers as unsigned, the rest as text."""
    converted = []
    for value in values:
        v = GObject.Value()
        if isinstance(value, int):
            v.init(GObject.TYPE_UINT)
            v.set_uint(value)
        else:
            v.init(GObject.TYPE_STRING)
            v.set_string(value)
        converted.append(v)
    return converted


def watch_device(point, loop, seconds, on_available, state, result):
    """Runs the control point until `seconds` have passed or the device found (state["device"],
    its UDN in result["udn"]) goes away (result["removed"]), then prints `result` as JSON."""

    def on_unavailable(_point, device):
        if state["device"] is not None and device.get_udn() == result.get("udn"):
            result["removed"] = True
            loop.quit()

    point.connect("device-proxy-available", on_available)
    point.connect("device-proxy-unavailable", on_unavailable)
    point.set_active(True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    print(json.dumps(result))
