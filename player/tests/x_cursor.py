#!/usr/bin/python3
"""Prints the pointer's current cursor as "width x height hot x,y checksum" (DISPLAY names the
X server), so that two cursors can be told apart. Only the X libraries are used, through ctypes.
"""
import ctypes
import zlib


class CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong))]


def main():
    x11 = ctypes.CDLL("libX11.so.6")
    xfixes = ctypes.CDLL("libXfixes.so.3")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("no display")
    image = xfixes.XFixesGetCursorImage(display)
    if not image:
        raise SystemExit("no cursor image")
    c = image.contents
    pixels = bytes(memoryview((ctypes.c_ulong * (c.width * c.height)).from_address(
        ctypes.addressof(c.pixels.contents))).cast("B"))
    print(f"{c.width}x{c.height} hot {c.xhot},{c.yhot} {zlib.crc32(pixels):08x}")


main()
