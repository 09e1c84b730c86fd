#!/usr/bin/env python3
"""The layer check: every #include "folder/..." in src/ and tools/ must name the file's own
folder or a lower layer (the order is in README.md, "Layers"), and no two folders may
include each other, directly or round about.

    check_layers.py [ROOT]      ROOT defaults to the tree this script lives in

Prints one line per fault (file:line: what) and exits 1 when there is any, else 0.
"""
import os
import re
import sys

# Bottom first. Folders of one tuple are peers: neither may include the other.
LAYERS = [
    ("framework",),
    ("durezoviz",),
    ("config",),
    ("protocol",),
    ("caas",),
    ("contracts",),
    ("rcs", "nginxcomm"),
    ("app",),
    ("tools",),
]
RANK = {folder: rank for rank, group in enumerate(LAYERS) for folder in group}
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".rc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')


def folder_of(rel):
    """The layer folder of a path relative to the root: src/<folder>/... or tools/..."""
    parts = rel.split("/")
    if parts[0] == "tools":
        return "tools"
    return parts[1] if len(parts) > 2 else None


def scan(root):
    """Yields (rel path, line number, own folder, included folder) for every include of a
    layer folder, and (rel path, 0, own folder, None) for a folder that has no layer."""
    for top in ("src", "tools"):
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                own = folder_of(rel)
                if own is None:
                    continue
                if own not in RANK:
                    yield rel, 0, own, None
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in RANK:
                            yield rel, number, own, m.group(1)


def find_cycle(edges):
    """A list of folders [a, b, ..., a] that include each other round about, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def check(root):
    faults = []
    edges = {}
    no_layer = set()
    for rel, number, own, target in scan(root):
        if target is None:
            if own not in no_layer:
                no_layer.add(own)
                faults.append("%s: folder %s has no place in the layer order" % (rel, own))
            continue
        if target == own:
            continue
        edges.setdefault(own, set()).add(target)
        if RANK[target] == RANK[own]:
            faults.append("%s:%d: %s includes its peer %s" % (rel, number, own, target))
        elif RANK[target] > RANK[own]:
            faults.append("%s:%d: %s includes %s, a higher layer" % (rel, number, own, target))
    cycle = find_cycle(edges)
    if cycle:
        faults.append("folders include each other: " + " -> ".join(cycle))
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print("layer check: %d fault(s); the order is in README.md, Layers" % len(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
