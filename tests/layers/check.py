#!/usr/bin/env python3
"""Fails when an #include crosses a layer the wrong way.

The layers, lowest first: base, platform, engine, app, shell. A layer may include its own headers
and those of the layers below it, never those above. Inside engine, the phone link (engine/link)
sees the traffic engine only through the interface a session attaches to. The composition root
(main/) is the one place that sees every layer.

usage: check.py <source root>
"""
import pathlib
import re
import sys

LAYERS = ["base", "platform", "engine", "app", "shell"]
# Headers of one room that another room may include, by (from room, to room).
ROOM_DOORS = {("engine/link", "engine/traffic"): {"engine/traffic/engine_api.h"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")


def layer_of(path):
    top = path.split("/", 1)[0]
    return top if top in LAYERS else None


def room_of(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 and parts[0] == "engine" else None


def violations(root):
    found = []
    for layer in LAYERS:
        for f in sorted((root / layer).rglob("*")):
            if f.suffix not in SOURCES or not f.is_file():
                continue
            rel = f.relative_to(root).as_posix()
            for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                to = layer_of(target)
                if to is None:
                    continue  # a header beside the file, or a third-party one
                if LAYERS.index(to) > LAYERS.index(layer):
                    found.append(f"{rel}:{n}: {layer} includes {target} from {to}, a layer above it")
                    continue
                src_room, dst_room = room_of(rel), room_of(target)
                doors = ROOM_DOORS.get((src_room, dst_room))
                if doors is not None and target not in doors:
                    found.append(f"{rel}:{n}: {src_room} includes {target}; it may use only {', '.join(sorted(doors))}")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = violations(pathlib.Path(sys.argv[1]))
    for v in found:
        print(v)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
