#!/usr/bin/env python3
"""Checks that the units (a header and its source) inside each folder given include one another
without a loop: unit A depends on unit B when A's header or source includes B's header. Prints
each loop (its units) and exits 1 when there is one.

Usage: check_include_cycles.py checkout folder...
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def units(root, folder):
    """{unit: set of units it includes}, a unit being a path without its extension."""
    graph = {}
    for path_dir, _, files in os.walk(os.path.join(root, folder)):
        if os.path.basename(path_dir) == "test" or "/test/" in path_dir + "/":
            continue
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(path_dir, name), root)
            unit = os.path.splitext(path)[0]
            with open(os.path.join(root, path), encoding="utf-8") as f:
                targets = INCLUDE.findall(f.read())
            edges = graph.setdefault(unit, set())
            for target in targets:
                other = os.path.splitext(target)[0]
                if other != unit and target.startswith(folder.rstrip("/") + "/"):
                    edges.add(other)
    return graph


def loops(graph):
    """The strongly connected components of more than one unit (Tarjan's algorithm)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    root, problems = os.path.abspath(sys.argv[1]), 0
    for folder in sys.argv[2:]:
        for component in loops(units(root, folder)):
            problems += 1
            print(f"include loop in {folder}/ ({len(component)} units): " + ", ".join(component))
    print(f"{problems} include loop(s)" if problems else "no include loop")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
