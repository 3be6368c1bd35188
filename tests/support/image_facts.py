"""What the peers of the tests read from a picture's bytes without a decoder of their own."""
import struct


def image_facts(data):
    """[kind, width, height, bits per pixel] of a PNG or JPEG (the PNG's bit depth times its
    colour channels for true colour, else its bit depth); None otherwise."""
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
        return ["png", width, height, depth * 3 if colour == 2 else depth]
    if data[:2] == b"\xff\xd8":
        i = 2
        while i + 9 < len(data):
            marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
            if marker in (0xC0, 0xC1, 0xC2):
                height, width = struct.unpack(">HH", data[i + 5:i + 9])
                return ["jpeg", width, height, data[i + 9] * 8]
            i += 2 + length
    return None
