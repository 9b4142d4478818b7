#!/usr/bin/env python3
"""Checks that the #include "..." lines under src/ and orvane/ run down the layers and form no circle.

Usage: check_layers.py ROOT. Prints each include that breaks a rule, with its file and line, and exits 1.
"""
import os
import pathlib
import re
import sys

# Folders of src/, highest first. Folders on one rank stay apart: neither includes the other.
SRC_RANKS = [
    {"service"},  # with src/main.cpp
    {"dictation", "meeting"},
    {"engine", "system_audio", "mic_detection"},
    {"audio", "models"},
    {"protocol", "util"},
]
# Folders of src/meeting/, highest first; "" is src/meeting/ itself, the meeting that drives them all.
MEETING_RANKS = [
    {""},
    {"postprocess"},
    {"pipeline"},
    {"spool"},
    {"transcript"},
    {"folder"},
]
# Includes between folders of one rank that stay: (including folder, included folder).
SAME_RANK_EXCEPTIONS = {
    # The request and event lines are read and written through util's descriptors, log and
    # threads; util never includes protocol.
    ("protocol", "util"),
}
# Include edges left out of the circle search: (including file, included file), without suffixes.
# Each is a .cpp that includes a header built on its own header; no header includes the other back.
CIRCLE_EXCEPTIONS = {
    # The thread helpers log a thread's failure; the log's writer runs on a thread of its own.
    ("src/util/thread", "src/util/log"),
    # The dictation's state hands its capture to a finisher; the capture's header takes the state.
    ("src/dictation/state", "src/dictation/capture"),
    # The preview opens the dictation's streams; the dictation's header holds the preview.
    ("src/dictation/incremental_preview", "src/dictation/incremental"),
    ("src/dictation/incremental_preview", "src/dictation/incremental_native"),
    # The capture handle starts the tap; the tap's header takes the handle's types.
    ("src/system_audio/system_audio", "src/system_audio/tap"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = {".h", ".hpp", ".cpp", ".cc"}


def rank_of(ranks, folder):
    return next((i for i, names in enumerate(ranks) if folder in names), None)


def resolve(root, including, name):
    """The file an include names, as a path below root: next to the includer, then the include roots."""
    roots = [including.parent, root / "src", root / "orvane/include", root / "orvane/src"]
    if including.parts[len(root.parts)] == "orvane":
        roots = roots[:1] + roots[2:] + roots[1:2]  # the library's own headers first
    for base in roots:
        path = base / name
        if path.is_file():
            return pathlib.Path(os.path.normpath(path)).relative_to(root)
    return None


def layer_error(ranks, exceptions, kind, here, there):
    if here == there:
        return None
    mine, theirs = rank_of(ranks, here), rank_of(ranks, there)
    for folder, rank in ((here, mine), (there, theirs)):
        if rank is None:
            return f"{kind} {folder or '.'} has no place in the layer order of scripts/check_layers.py"
    if theirs < mine:
        return f"{kind} {here or '.'} includes {there or '.'}, a higher layer"
    if theirs == mine and (here, there) not in exceptions:
        return f"{kind} {here or '.'} includes {there or '.'}, on its own rank"
    return None


def check_include(source, target):
    if source.parts[0] == "orvane":
        return "orvane includes the service" if target.parts[0] == "src" else None
    if source.parts[0] != "src" or target.parts[0] != "src":
        return None
    folder = lambda path: "service" if path == pathlib.Path("src/main.cpp") else path.parts[1]
    here, there = folder(source), folder(target)
    if not here == there == "meeting":
        return layer_error(SRC_RANKS, SAME_RANK_EXCEPTIONS, "src:", here, there)
    # Inside src/meeting/: a file at its top belongs to "", one below to its folder.
    sub = lambda path: path.parts[2] if len(path.parts) > 3 else ""
    return layer_error(MEETING_RANKS, {}, "src/meeting:", sub(source), sub(target))


def find_circle(edges):
    """One circle of the graph as a list of nodes, the first repeated last; None when there is none."""
    state = {}  # node -> 1 while on the walk, 2 once done

    def walk(node, trail):
        state[node] = 1
        trail.append(node)
        for next_node in sorted(edges.get(node, ())):
            if state.get(next_node) == 1:
                return trail[trail.index(next_node):] + [next_node]
            if next_node not in state:
                circle = walk(next_node, trail)
                if circle:
                    return circle
        trail.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            circle = walk(node, [])
            if circle:
                return circle
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    errors = []
    # A .cpp and its header are one node: the name without its suffix. Each edge keeps the first
    # include that makes it, to name it.
    edges = {}
    for top in ("src", "orvane"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            source = path.relative_to(root)
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                target = match and resolve(root, path, match.group(1))
                if not target:
                    continue
                where = f'{source}:{number}: #include "{match.group(1)}"'
                problem = check_include(source, target)
                if problem:
                    errors.append(f"{where}: {problem}")
                a, b = str(source.with_suffix("")), str(target.with_suffix(""))
                if a != b and (a, b) not in CIRCLE_EXCEPTIONS:
                    edges.setdefault(a, {}).setdefault(b, where)
    circle = find_circle(edges)
    if circle:
        steps = zip(circle, circle[1:])
        errors.append("include circle " + " -> ".join(circle) + ":\n" + "\n".join(f"  {edges[a][b]}" for a, b in steps))
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
