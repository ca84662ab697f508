#!/usr/bin/python3
"""Fails when a lower layer includes a higher one.

The layers below are the one place that orders the libraries of src/ and the executable
of cmd/. A file of a layer may include the public headers of any lower layer and every
header of its own library; never a peer of its own layer, a higher layer, or the
internal/ headers of another library. The order follows the libraries' DEPS in their
CMakeLists.txt, and this script checks that too, so the two cannot drift apart.

Usage: scripts/check_layers.py [--root DIR]   (default: the checkout this script is in)
Prints one line per violation and exits 1 when there is any, 0 otherwise.
"""

import argparse
import os
import re
import sys

# Lowest first; the names on one line are peers and may not include each other.
LAYERS = [
    ["base"],
    ["platform", "model"],
    ["cli", "secure", "service"],
    ["engine", "quarantine", "network"],
    ["client"],
    ["scan", "setup", "realtime"],
    ["agent"],
    ["commands"],
    ["cmd"],  # cmd/: the executables
]

RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"')
SOURCE_ENDINGS = (".h", ".cc", ".inc")


def layer_of(root, path):
    """The library (or "cmd") a file belongs to, from its place in the tree."""
    parts = os.path.relpath(path, root).split(os.sep)
    return "cmd" if parts[0] == "cmd" else parts[1]


def check_includes(root):
    problems = []
    for top in ("src", "cmd"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(folder, name)
                own = layer_of(root, path)
                where = os.path.relpath(path, root)
                if own not in RANK:
                    problems.append(f"{where}: {own} has no place in the layer order (scripts/check_layers.py)")
                    continue
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match or match.group(1) not in RANK:
                            continue
                        lib, rest = match.groups()
                        if lib == own:
                            continue
                        if RANK[lib] >= RANK[own]:
                            problems.append(f"{where}:{number}: {own} (layer {RANK[own]}) includes {lib}/{rest} "
                                            f"(layer {RANK[lib]})")
                        elif rest.startswith("internal/"):
                            problems.append(f"{where}:{number}: {own} includes {lib}/{rest}, internal to {lib}")
    return problems


def check_dependencies(root):
    """Each library's DEPS (any kesto_<library> its CMakeLists.txt names) must be lower."""
    problems = []
    for top, libs in (("src", sorted(os.listdir(os.path.join(root, "src")))), ("cmd", [None])):
        for lib in libs:
            own = lib or "cmd"
            folder = os.path.join(root, top, lib) if lib else os.path.join(root, top)
            for dirpath, _, files in os.walk(folder):
                if "CMakeLists.txt" not in files or own not in RANK:
                    continue
                with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as text:
                    for number, line in enumerate(text, 1):
                        for dep in re.findall(r"\bkesto_([a-z_]+)\b", line.split("#")[0]):
                            if dep in RANK and dep != own and RANK[dep] >= RANK[own]:
                                where = os.path.relpath(os.path.join(dirpath, "CMakeLists.txt"), root)
                                problems.append(f"{where}:{number}: {own} (layer {RANK[own]}) links kesto_{dep} "
                                                f"(layer {RANK[dep]})")
    return problems


def main():
    parser = argparse.ArgumentParser(description="Fails when a lower layer includes a higher one.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    root = parser.parse_args().root
    problems = check_includes(root) + check_dependencies(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"layer check: {len(problems)} violation(s); the order is in scripts/check_layers.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
