#!/usr/bin/python3
"""Prints "in" or "out" for each x,y (window coordinates) against a window's bounding shape.

Usage: x_window_shape.py <window id> x,y [x,y ...]   (DISPLAY names the X server)
Only the X libraries are used, through ctypes.
"""
import ctypes
import sys


class Rect(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("w", ctypes.c_ushort), ("h", ctypes.c_ushort)]


def main():
    x11 = ctypes.CDLL("libX11.so.6")
    xext = ctypes.CDLL("libXext.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    xext.XShapeGetRectangles.restype = ctypes.POINTER(Rect)
    display = x11.XOpenDisplay(None)
    if not display:
        print("no display", file=sys.stderr)
        return 2
    count, ordering = ctypes.c_int(), ctypes.c_int()
    rects = xext.XShapeGetRectangles(ctypes.c_void_p(display), ctypes.c_ulong(int(sys.argv[1])), 0,
                                     ctypes.byref(count), ctypes.byref(ordering))
    shape = [(rects[i].x, rects[i].y, rects[i].w, rects[i].h) for i in range(count.value)]
    for point in sys.argv[2:]:
        px, py = (int(v) for v in point.split(","))
        inside = any(x <= px < x + w and y <= py < y + h for x, y, w, h in shape)
        print("in" if inside else "out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
