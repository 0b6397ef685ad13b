#!/usr/bin/env python3
"""Checks that every source file includes only from its own library or from a library that its
library depends on, as the kx_library calls of CMakeLists.txt state (dependencies are followed
transitively). Inside a library that lists LAYERS (its sub-folders, lowest first), a file includes
only from its own layer or a lower one. Prints each offending include and exits 1 when there is one.

Usage: check_layers.py [checkout]   (default: the checkout this script lives in)
"""
import os
import re
import sys


def parse_libraries(cmake_text):
    """Returns {name: (dirs, excludes, deps, layers)} in the order of the kx_library calls."""
    libraries = {}
    for match in re.finditer(r"^\s*kx_library\(([^)]*)\)", cmake_text, re.MULTILINE):
        words = match.group(1).split()
        name, section = words[0], None
        fields = {"DIRS": [], "EXCLUDE": [], "DEPS": [], "PREFIX": [], "LAYERS": []}
        for word in words[1:]:
            if word in fields:
                section = word
            elif section:
                fields[section].append(word)
        libraries[name] = (fields["DIRS"], fields["EXCLUDE"], fields["DEPS"], fields["LAYERS"])
    return libraries


def owner(path, libraries):
    """The library whose folders hold `path` (the longest matching folder wins), or None."""
    best, best_len = None, -1
    for name, (dirs, excludes, _, _) in libraries.items():
        if any(path.startswith(e.rstrip("/") + "/") for e in excludes):
            continue
        for d in dirs:
            prefix = d.rstrip("/") + "/"
            if path.startswith(prefix) and len(prefix) > best_len:
                best, best_len = name, len(prefix)
    return best


def layer_rank(path, layers):
    """The position in `layers` of the deepest layer folder holding `path`, or None."""
    best, best_len = None, -1
    for rank, folder in enumerate(layers):
        prefix = folder.rstrip("/") + "/"
        if path.startswith(prefix) and len(prefix) > best_len:
            best, best_len = rank, len(prefix)
    return best


def closure(name, libraries):
    """The libraries that `name` may use: itself and everything it depends on, transitively."""
    seen, todo = {name}, [name]
    while todo:
        for dep in libraries[todo.pop()][2]:
            if dep in libraries and dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        libraries = parse_libraries(f.read())
    if not libraries:
        print("no kx_library calls found in CMakeLists.txt")
        return 1
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
    problems = []
    for name, (dirs, _, _, layers) in libraries.items():
        allowed = closure(name, libraries)
        for d in dirs:
            for folder, _, files in os.walk(os.path.join(root, d)):
                for file_name in sorted(files):
                    if not file_name.endswith((".h", ".cpp")):
                        continue
                    path = os.path.relpath(os.path.join(folder, file_name), root)
                    if owner(path, libraries) != name:
                        continue
                    with open(os.path.join(root, path), encoding="utf-8") as f:
                        text = f.read()
                    rank = layer_rank(path, layers)
                    for target in include.findall(text):
                        target_owner = owner(target, libraries)
                        if target_owner and target_owner not in allowed:
                            problems.append(f"{path}: includes \"{target}\" of {target_owner}, "
                                            f"which {name} does not depend on")
                        elif target_owner == name and rank is not None:
                            target_rank = layer_rank(target, layers)
                            if target_rank is not None and target_rank > rank:
                                problems.append(f"{path}: includes \"{target}\" of "
                                                f"{layers[target_rank]}/, a layer above "
                                                f"{layers[rank]}/")
    for line in problems:
        print(line)
    print(f"{len(problems)} include(s) from outside the library's dependencies"
          if problems else "every include is from the library or one it depends on")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
