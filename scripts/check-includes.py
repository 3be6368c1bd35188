#!/usr/bin/env python3
"""Checks that every include of the program's own headers points down the layers.

Each folder may include its own headers and those of the folders its row of LAYERS names;
any other include of a header of the tree is reported as file:line and fails the check. A
folder is the longest row name that a path starts with; a file in no row fails too, so a new
folder gets its row (and its place in the layers) when it is made.

Tests (any tests/ folder) are left out: a test may assemble higher layers around the code it
drives (the engine factory around a format handler, say), which is not an arrow of the
program's own code.

Usage: scripts/check-includes.py [--root DIR]
"""
import argparse
import os
import re
import subprocess
import sys

PLATFORM_BASE = ["platform/win", "platform/com"]
FOUNDATION = ["foundation/sys", "foundation/log", "foundation/threads", "foundation/tags"]

# folder: the folders it may include, lowest layers first. Keep a row to what the folder's
# code needs: an arrow that is allowed but unused is a door left open.
LAYERS = {
    # Layers that stand in for Windows and outside vendors: only each other, never higher.
    "platform/win": [],
    "platform/com": ["platform/win"],
    "platform/maker": ["platform/win"],
    "platform/storage": PLATFORM_BASE,
    "platform/tags": PLATFORM_BASE,
    "platform/net": PLATFORM_BASE,
    "platform/imaging": PLATFORM_BASE,
    "platform/mediakits": PLATFORM_BASE + ["platform/imaging", "platform/tags"],
    "platform/httpapi": PLATFORM_BASE,
    "platform/upnp": PLATFORM_BASE + ["platform/httpapi", "platform/net"],
    "platform/service": PLATFORM_BASE,
    "platform/firewall": PLATFORM_BASE,
    "platform/ui": PLATFORM_BASE,
    "platform/desktop": PLATFORM_BASE,
    "platform/dshow": PLATFORM_BASE,
    "platform/wmf": PLATFORM_BASE + ["platform/dshow"],
    # The installed filters read and write the Windows Media formats through the runtime's
    # interfaces, which take DirectShow's types.
    "platform/dshow/ffmpeg": PLATFORM_BASE + ["platform/dshow", "platform/wmf"],
    "platform/dvdnav": PLATFORM_BASE + ["platform/dshow", "platform/dshow/ffmpeg", "platform/storage"],
    "platform/quicktime": PLATFORM_BASE,
    "platform/realmedia": PLATFORM_BASE,
    "platform/nec": PLATFORM_BASE,
    "platform/x264": PLATFORM_BASE,
    # Subsystem 1.
    "foundation/sys": PLATFORM_BASE + ["platform/maker"],
    "foundation/log": PLATFORM_BASE + ["platform/maker", "foundation/sys"],
    "foundation/threads": PLATFORM_BASE + ["foundation/sys", "foundation/log"],
    "foundation/tags": PLATFORM_BASE + ["platform/tags", "foundation/sys", "foundation/log"],
    # The shared XML classes sit with the media server that owns them, one layer up; the library
    # reads web lookups' answers and the iTunes library file with them and nothing else of it.
    "mediaserver/xml": PLATFORM_BASE,
    # Subsystem 2.
    "library": PLATFORM_BASE + ["platform/maker", "platform/imaging", "platform/net", "platform/tags",
                                "platform/mediakits"] + FOUNDATION + ["mediaserver/xml"],
    "library/itunes": PLATFORM_BASE + FOUNDATION + ["library", "mediaserver/xml"],
    # Subsystem 3.
    "mediaserver/resources": PLATFORM_BASE + FOUNDATION,
    "mediaserver/http": PLATFORM_BASE + ["platform/httpapi", "platform/imaging"] + FOUNDATION + ["library"],
    "mediaserver/upnp": PLATFORM_BASE + ["platform/httpapi", "platform/upnp", "platform/imaging"] + FOUNDATION
                        + ["library", "mediaserver/xml", "mediaserver/resources", "mediaserver/http"],
    "mediaserver/service": PLATFORM_BASE + ["platform/httpapi", "platform/upnp", "platform/service"] + FOUNDATION
                           + ["library", "mediaserver/http", "mediaserver/upnp"],
    # Subsystem 4: the engine model, then the DirectShow engine.
    "engine/model": PLATFORM_BASE + FOUNDATION,
    "engine/dshow": PLATFORM_BASE + ["platform/dshow", "platform/dshow/ffmpeg", "platform/wmf", "platform/dvdnav",
                                     "platform/storage"]
                    + FOUNDATION
                    + ["engine/model"],
    # Subsystem 7: the other engines, beside the DirectShow engine.
    "engines/quicktime": PLATFORM_BASE + ["platform/quicktime", "platform/x264"] + FOUNDATION + ["engine/model"],
    "engines/realmedia": PLATFORM_BASE + ["platform/realmedia"] + FOUNDATION + ["engine/model"],
    "engines/nec": PLATFORM_BASE + ["platform/nec"] + FOUNDATION + ["engine/model"],
    # Subsystem 5: the graphs (with the generic source and muxer that host other engines'
    # readers and writers) and the DVD player.
    "graphs": PLATFORM_BASE + ["platform/dshow"] + FOUNDATION + ["engine/model", "engine/dshow"],
    "graphs/dvd": PLATFORM_BASE + ["platform/dshow", "platform/dvdnav", "platform/storage"] + FOUNDATION
                  + ["engine/model", "engine/dshow", "graphs"],
    # The factory knows every engine and hosts the others' readers and writers in the graphs.
    "engine/factory": PLATFORM_BASE + ["platform/dshow"] + FOUNDATION
                      + ["engine/model", "engine/dshow", "engines/quicktime", "engines/realmedia", "engines/nec",
                         "graphs"],
    # The programs.
    "player": PLATFORM_BASE + ["platform/dshow", "platform/dshow/ffmpeg", "platform/ui", "platform/desktop", "platform/net",
                               "platform/imaging"] + FOUNDATION
              + ["engine/model", "engine/dshow", "engine/factory", "graphs", "graphs/dvd"],
    "browser": PLATFORM_BASE + ["platform/ui", "platform/upnp", "platform/net"] + FOUNDATION + ["mediaserver/xml"],
    "firewall": PLATFORM_BASE + ["platform/firewall", "platform/ui"] + FOUNDATION,
}
# Tools and benchmarks stand above everything: they drive whole layers from the command line.
TOP = ["tools", "bench"]


def tracked_sources(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", "*.h", "*.hpp", "*.cpp", "*.cc", "*.c"],
                         check=True, capture_output=True).stdout.decode()
    return [p for p in out.split("\0") if p]


def folder_of(path):
    best = None
    for name in list(LAYERS) + TOP:
        if (path == name or path.startswith(name + "/")) and (best is None or len(name) > len(best)):
            best = name
    return best


def is_test(path):
    return path.startswith("tests/") or "/tests/" in path


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def cycle_in_table():
    """A row path that leads back to its start: the table itself would allow an arrow up."""
    state = {}

    def visit(name, trail):
        if state.get(name) == "done":
            return None
        if state.get(name) == "open":
            return trail[trail.index(name):] + [name]
        state[name] = "open"
        for dep in LAYERS.get(name, []):
            found = visit(dep, trail + [name])
            if found:
                return found
        state[name] = "done"
        return None

    for name in LAYERS:
        found = visit(name, [])
        if found:
            return found
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    root = parser.parse_args().root
    cycle = cycle_in_table()
    if cycle:
        print("the include table allows a circle: " + " -> ".join(cycle))
        return 1
    allowed = {name: set(deps) for name, deps in LAYERS.items()}
    faults = []
    for path in tracked_sources(root):
        if is_test(path):
            continue
        source = folder_of(path)
        if source is None:
            faults.append(f"{path}:1: the folder is in no row of the include table (scripts/check-includes.py)")
            continue
        if source in TOP:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                header = m.group(1)
                if not os.path.isfile(os.path.join(root, header)):
                    continue   # beside the file, or not the tree's own
                target = folder_of(header)
                if target == source or target in allowed[source]:
                    continue
                faults.append(f"{path}:{number}: {source} may not include {header}"
                              f" ({target or 'a folder outside the table'})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point up or sideways; the allowed arrows are the table in "
              "scripts/check-includes.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
