#!/usr/bin/env python3
"""Walks an MP4 file's atoms and prints them as JSON, with what the PSP tests look at:
track headers, handler names, 'uuid' metadata entries, sample tables, and a hash of every
sample's bytes (found through the chunk offsets), so two files can be compared sample by sample.

    mp4_atoms.py FILE                 the walk as JSON
    mp4_atoms.py FILE --edit EDIT OUT writes a changed copy (test fixtures), EDIT one of:
        stss-after-stco   moves each 'stss' behind its 'stco'
        add-ctts-sdtp     adds a 'ctts' and an 'sdtp' table to every sample table
        size1:TYPE        gives the first atom of TYPE the size 1 (a 64-bit size follows)
        tkhd-v1           turns every track header into a version 1 header (64-bit times, layer -1)
        co64              turns every 'stco' into a 'co64'
        short-descriptors writes the stream descriptors' lengths in one byte instead of four
"""
import hashlib
import json
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"udta"}


def atoms(data, start, end):
    out = []
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            raise ValueError("bad atom %r at %d" % (kind, pos))
        out.append((kind, pos, size, header))
        pos += size
    return out


def describe(data, kind, pos, size, header):
    node = {"type": kind.decode("latin-1"), "offset": pos, "size": size}
    body = data[pos + header:pos + size]
    if kind in CONTAINERS:
        node["children"] = [describe(data, *a) for a in atoms(data, pos + header, pos + size)]
    elif kind == b"ftyp":
        node["bytes"] = data[pos:pos + size].hex()
    elif kind == b"uuid":
        node["ext"] = body[:4].decode("latin-1")
        node["ext_tail"] = body[4:16].hex()
        node["bytes"] = data[pos:pos + size].hex()
        if body[16:24] and body[20:24] == b"MTDT":
            count = struct.unpack(">H", body[24:26])[0]
            entries = []
            p = 26
            for _ in range(count):
                esize, etype, lang, enc = struct.unpack(">HIHH", body[p:p + 10])
                raw = body[p + 10:p + esize]
                entry = {"size": esize, "type": etype, "lang": lang, "enc": enc, "data": raw.hex()}
                if enc == 1:
                    entry["text"] = raw.decode("utf-16-be")
                entries.append(entry)
                p += esize
            node["mtdt_box_size"] = struct.unpack(">I", body[16:20])[0]
            node["entries"] = entries
    elif kind == b"hdlr":
        node["handler"] = body[8:12].decode("latin-1")
        node["name"] = body[24:].decode("latin-1")
    elif kind == b"tkhd":
        version = body[0]
        node["version"] = version
        node["flags"] = int.from_bytes(body[1:4], "big")
        if version == 1:
            node["track_id"], _, node["duration"] = struct.unpack(">IIQ", body[20:36])
            node["layer"] = struct.unpack(">h", body[44:46])[0]
        else:
            node["track_id"], _, node["duration"] = struct.unpack(">III", body[12:24])
            node["layer"] = struct.unpack(">h", body[32:34])[0]
    elif kind in (b"stco", b"stss", b"stsz", b"stsc", b"co64"):
        node["bytes"] = data[pos:pos + size].hex()
    elif kind == b"stsd":
        node["bytes"] = data[pos:pos + size].hex()
    return node


def find(node, kind):
    for c in node.get("children", []):
        if c["type"] == kind:
            yield c
        yield from find(c, kind)


def table(node, kind):
    found = list(find(node, kind))
    return bytes.fromhex(found[0]["bytes"]) if found else None


def samples(data, trak):
    stsz, stsc, stco = table(trak, "stsz"), table(trak, "stsc"), table(trak, "stco")
    if not (stsz and stsc and stco):
        return []
    fixed, count = struct.unpack(">II", stsz[12:20])
    sizes = [fixed] * count if fixed else list(struct.unpack(">%dI" % count, stsz[20:20 + 4 * count]))
    n = struct.unpack(">I", stco[12:16])[0]
    offsets = struct.unpack(">%dI" % n, stco[16:16 + 4 * n])
    m = struct.unpack(">I", stsc[12:16])[0]
    runs = [struct.unpack(">III", stsc[16 + 12 * i:28 + 12 * i]) for i in range(m)]
    out = []
    s = 0
    for ci, off in enumerate(offsets, start=1):
        per = 0
        for first, spc, _ in runs:
            if first <= ci:
                per = spc
        for _ in range(per):
            if s >= len(sizes):
                break
            out.append(hashlib.sha1(data[off:off + sizes[s]]).hexdigest())
            off += sizes[s]
            s += 1
    return out


def walk(path):
    with open(path, "rb") as f:
        data = f.read()
    tree = [describe(data, *a) for a in atoms(data, 0, len(data))]
    tracks = []
    for top in tree:
        if top["type"] != "moov":
            continue
        for trak in top["children"]:
            if trak["type"] != "trak":
                continue
            hdlr = next(find(trak, "hdlr"), {})
            stbl = next(find(trak, "stbl"), {"children": []})
            stss = table(trak, "stss")
            tracks.append({
                "handler": hdlr.get("handler"),
                "stbl_order": [c["type"] for c in stbl["children"]],
                "sync_count": struct.unpack(">I", stss[12:16])[0] if stss else None,
                "samples": samples(data, trak),
            })
    return {"atoms": tree, "tracks": tracks}


def rebuild(data, start, end, edit):
    out = b""
    for kind, pos, size, header in atoms(data, start, end):
        if kind in CONTAINERS:
            body = rebuild(data, pos + header, pos + size, edit)
            if kind == b"stbl":
                body = edit_stbl(body, edit)
            out += struct.pack(">I4s", 8 + len(body), kind) + body
        else:
            out += edit_leaf(kind, data[pos:pos + size], edit)
    return out


def edit_stbl(body, edit):
    parts = [(k, body[p:p + s]) for k, p, s, h in atoms(body, 0, len(body))]
    if edit == "stss-after-stco":
        stss = [x for x in parts if x[0] == b"stss"]
        parts = [x for x in parts if x[0] != b"stss"]
        i = next(i for i, x in enumerate(parts) if x[0] in (b"stco", b"co64"))
        parts[i + 1:i + 1] = stss
    elif edit == "add-ctts-sdtp":
        stsz = next(x[1] for x in parts if x[0] == b"stsz")
        count = struct.unpack(">I", stsz[16:20])[0]
        ctts = struct.pack(">I4sIIII", 24, b"ctts", 0, 1, count, 0)
        sdtp = struct.pack(">I4sI", 12 + count, b"sdtp", 0) + b"\x10" * count
        i = next(i for i, x in enumerate(parts) if x[0] == b"stts")
        parts[i + 1:i + 1] = [(b"ctts", ctts)]
        parts.append((b"sdtp", sdtp))
    return b"".join(x[1] for x in parts)


def descriptors(data):
    """The descriptors in `data` as (tag, payload) pairs."""
    out = []
    pos = 0
    while pos < len(data):
        tag = data[pos]
        length = 0
        pos += 1
        while True:
            b = data[pos]
            pos += 1
            length = (length << 7) | (b & 0x7F)
            if not b & 0x80:
                break
        out.append((tag, data[pos:pos + length]))
        pos += length
    return out


def short_form(data):
    out = b""
    for tag, payload in descriptors(data):
        if tag == 0x03:      # ES_ID and flags, then descriptors
            payload = payload[:3] + short_form(payload[3:])
        elif tag == 0x04:    # 13 fixed bytes, then descriptors
            payload = payload[:13] + short_form(payload[13:])
        assert len(payload) < 128
        out += bytes([tag, len(payload)]) + payload
    return out


def edit_stsd(atom):
    body = atom[16:]
    entries = b""
    for kind, pos, size, header in atoms(body, 0, len(body)):
        entry = body[pos:pos + size]
        fixed = 86 if kind in (b"mp4v", b"avc1") else 36
        boxes = b""
        for bkind, bpos, bsize, bheader in atoms(entry, fixed, len(entry)):
            box = entry[bpos:bpos + bsize]
            if bkind == b"esds":
                inner = box[:12][8:] + short_form(box[12:])
                box = struct.pack(">I4s", 8 + len(inner), b"esds") + inner
            boxes += box
        entry = entry[:fixed] + boxes
        entries += struct.pack(">I", len(entry)) + entry[4:]
    return struct.pack(">I", 16 + len(entries)) + atom[4:16] + entries


def edit_leaf(kind, atom, edit):
    if edit == "short-descriptors" and kind == b"stsd":
        return edit_stsd(atom)
    if edit == "tkhd-v1" and kind == b"tkhd" and atom[8] == 0:
        b = atom[12:]
        ctime, mtime, tid, res, dur = struct.unpack(">IIIII", b[:20])
        # A layer of -1, so that a rewrite has to find it behind the 64-bit times.
        rest = b[20:28] + b"\xff\xff" + b[30:]
        body = bytes([1, 0, 0, atom[11]]) + struct.pack(">QQIIQ", ctime, mtime, tid, res, dur) + rest
        return struct.pack(">I4s", 8 + len(body), b"tkhd") + body
    if edit == "co64" and kind == b"stco":
        n = struct.unpack(">I", atom[12:16])[0]
        offs = struct.unpack(">%dI" % n, atom[16:16 + 4 * n])
        body = atom[8:16] + b"".join(struct.pack(">Q", o) for o in offs)
        return struct.pack(">I4s", 8 + len(body), b"co64") + body
    return atom


def main():
    path = sys.argv[1]
    if len(sys.argv) == 5 and sys.argv[2] == "--edit":
        edit, out = sys.argv[3], sys.argv[4]
        with open(path, "rb") as f:
            data = f.read()
        if edit.startswith("size1:"):
            kind = edit[6:].encode("latin-1")
            pos = data.find(kind) - 4
            size = struct.unpack(">I", data[pos:pos + 4])[0]
            # Same atom, written with the 64-bit size form: header 16 bytes.
            new = struct.pack(">I4sQ", 1, kind, size + 8) + data[pos + 8:pos + size]
            result = data[:pos] + new + data[pos + size:]
        else:
            result = rebuild(data, 0, len(data), edit)
        with open(out, "wb") as f:
            f.write(result)
        return
    json.dump(walk(path), sys.stdout)


if __name__ == "__main__":
    main()
