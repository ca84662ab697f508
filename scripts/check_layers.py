#!/usr/bin/python3
"""Fails when a lower layer includes a higher one.

The layers below are the one place that orders the libraries of src/ and the executable
of cmd/. A file of a layer may include the public headers of any lower layer and every
header of its own library; never a peer of its own layer, a higher layer, or the
internal/ headers of another library. The order follows the libraries' DEPS in their
CMakeLists.txt, and this script checks that too, so the two cannot drift apart.

A library may sit in a folder of another's: src/network/proxy/ is the library
"network/proxy" (kesto_network_proxy), included as "network/proxy/header.h", and the
files directly in src/network/ are the library "network".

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
    ["state"],  # the stores of the state directory: no exchange, no user of definitions
    ["client"],  # the server exchange, and the facade over it and the stores
    ["engine", "quarantine", "network/policy"],
    ["network/proxy", "network/rules"],
    ["network"],  # what the network commands run on the three network libraries
    ["scan", "realtime"],
    ["setup", "agent"],  # setup prepares definitions for the scan (scan/definitions.h)
    ["commands"],
    ["cmd"],  # cmd/: the executables
]

RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names}
# A library's CMake target is kesto_ and its name with "_" for "/": kesto_network_proxy.
TARGETS = {name.replace("/", "_"): name for name in RANK}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+(?:/[^"/]+)*)/([^"/]+)"')
SOURCE_ENDINGS = (".h", ".cc", ".inc")


def library_of(folders):
    """The library a path inside src/ (split into its folders) belongs to: the longest
    leading run of folders that names one, else the first folder."""
    for length in range(len(folders), 1, -1):
        name = "/".join(folders[:length])
        if name in RANK:
            return name
    return folders[0]


def layer_of(root, path):
    """The library (or "cmd") a file belongs to, from its place in the tree."""
    parts = os.path.relpath(path, root).split(os.sep)
    return "cmd" if parts[0] == "cmd" else library_of(parts[1:-1] or parts[1:])


def split_include(folders, name):
    """(library, rest) of an include of folders/name, or None when folders name no library."""
    parts = folders.split("/")
    lib = library_of(parts)
    if lib not in RANK:
        return None
    rest = "/".join(parts[len(lib.split("/")):] + [name])
    return lib, rest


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
                        split = split_include(*match.groups()) if match else None
                        if not split:
                            continue
                        lib, rest = split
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
    for top in ("src", "cmd"):
        for dirpath, _, files in sorted(os.walk(os.path.join(root, top))):
            if "CMakeLists.txt" not in files:
                continue
            path = os.path.join(dirpath, "CMakeLists.txt")
            parts = os.path.relpath(path, root).split(os.sep)
            if top == "src" and len(parts) == 2:
                continue  # src/CMakeLists.txt only adds the libraries' folders
            own = layer_of(root, path)
            if own not in RANK:
                continue
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    for target in re.findall(r"\bkesto_([a-z_]+)\b", line.split("#")[0]):
                        dep = TARGETS.get(target)
                        if dep and dep != own and RANK[dep] >= RANK[own]:
                            where = os.path.relpath(path, root)
                            problems.append(f"{where}:{number}: {own} (layer {RANK[own]}) links kesto_{target} "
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
