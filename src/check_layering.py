#!/usr/bin/env python3
"""Prints the folder-level include graph of the native core and fails on a cycle.

Every `#include "folder/..."` in a source or header under src/ is an edge from the
including file's folder to the included one. Folders must form a layering: no folder
may reach itself again through includes. Unit tests (*_test.cpp) are left out: they
link the whole core and may start the application to drive their subsystem.

    check_layering.py [SRC_DIR]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def folder_graph(src):
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    graph = {f: {} for f in folders}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
            continue
        if path.name.endswith("_test.cpp") or path.name == "testing.hpp":
            continue
        origin = path.relative_to(src).parts[0]
        if origin not in folders:
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            if target in folders and target != origin:
                graph[origin].setdefault(target, str(path.relative_to(src)))
    return graph


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def layers(graph):
    """Folders by depth: 0 includes no other folder, n includes only depths below n."""
    depth = {}

    def of(node):
        if node not in depth:
            depth[node] = 1 + max((of(n) for n in graph[node]), default=-1)
        return depth[node]

    for node in graph:
        of(node)
    return depth


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent)
    graph = folder_graph(src)
    cycle = find_cycle(graph)
    if cycle:
        print("include cycle: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {graph[a][b]}")
        return 1
    depth = layers(graph)
    for node in sorted(graph, key=lambda n: (depth[n], n)):
        targets = ", ".join(sorted(graph[node])) or "(nothing)"
        print(f"layer {depth[node]}  {node:9} -> {targets}")
    print("no include cycle between folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
