#!/usr/bin/env python3
"""Runs check_layers.py and check_include_cycles.py on small trees made for the purpose and
requires each to refuse an upward include across libraries, an upward include across the layers
of one library and an include loop, and to accept the same trees without them. Exits 1 on a miss.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKE = """kx_library(kx_low DIRS low PREFIX low DEPS Threads::Threads)
kx_library(kx_high DIRS high PREFIX high DEPS kx_low
  LAYERS high/base high/top)
"""


def make_tree(root, files):
    with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write(CMAKE)
    for path, includes in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write("".join(f'#include "{i}"\n' for i in includes))


def run(script, root, *args):
    return subprocess.run([sys.executable, os.path.join(HERE, script), root, *args],
                          capture_output=True, text=True).returncode


BASE = {"low/a.h": [], "high/base/b.h": ["low/a.h"], "high/top/c.h": ["high/base/b.h"],
        "high/top/c.cpp": ["high/top/c.h"]}
CASES = [
    # (name, script, extra args, files added to BASE, expected exit)
    ("sound tree", "check_layers.py", [], {}, 0),
    ("lower library includes higher", "check_layers.py", [], {"low/a.cpp": ["high/base/b.h"]}, 1),
    ("lower layer includes higher", "check_layers.py", [], {"high/base/b.cpp": ["high/top/c.h"]},
     1),
    ("test of a lower layer includes higher", "check_layers.py", [],
     {"high/base/test/b_test.cpp": ["high/top/c.h"]}, 1),
    ("no loop", "check_include_cycles.py", ["high"], {}, 0),
    ("loop across layers", "check_include_cycles.py", ["high"],
     {"high/base/b.cpp": ["high/top/c.h"]}, 1),
]


def main():
    failed = 0
    for name, script, args, extra, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {**BASE, **extra})
            got = run(script, root, *args)
        if got != expected:
            failed += 1
            print(f"FAIL {name}: {script} exited {got}, expected {expected}")
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
