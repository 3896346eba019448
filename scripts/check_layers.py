#!/usr/bin/env python3
"""Fails when a source or header includes a header from a higher layer.

Usage: check_layers.py [source root]   (default: the folder above this script)

Every file under a layer folder counts, its tests, benchmarks and fuzz
targets included. A folder may include its own headers and those of lower
layers; folders on the same level (siblings) may not include each other.
Includes of anything that is not a layer folder (the shared test fixtures
under tests/, system and library headers) are not judged. A folder that only
groups layers (intake/) may hold no source file of its own.
"""

import pathlib
import re
import sys

# Lowest first. The platform layer and the OCCT boundary sit below the graph
# model, which reads its files through the platform layer. Intake is four
# libraries: raster intake and native dimension text both build on the reader
# responses, and the PDF layer on both.
LEVELS = {
    "platform": 0,
    "occt": 0,
    "graph": 1,
    "planesolve": 1,
    "pipeline": 2,
    "intake/reader": 3,
    "completion": 3,
    "intake/raster": 4,
    "intake/vector": 4,
    "intake/pdf": 5,
    "pilot": 6,
    "service": 7,
    "cli": 7,
}
GROUPS = {folder.split("/")[0] for folder in LEVELS if "/" in folder}

SUFFIXES = {".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"]([A-Za-z0-9_/]+)/[^/>"]*[>"])')


def layer_of(path):
    """The layer folder that a relative path lies in, or None."""
    parts = path.split("/")
    for length in (2, 1):
        folder = "/".join(parts[:length])
        if len(parts) > length and folder in LEVELS:
            return folder
    return None


def violations(root):
    found = []
    files = 0
    for folder, level in sorted(LEVELS.items()):
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            files += 1
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = layer_of(match.group(2) + "/")
                if target is None or target == folder:
                    continue
                if LEVELS[target] > level:
                    why = "a higher layer"
                elif LEVELS[target] == level:
                    why = "a sibling on the same layer"
                else:
                    continue
                found.append(f"{path.relative_to(root)}:{number}: {folder} includes "
                             f"{match.group(1)} from {why}")
    for group in sorted(GROUPS):
        for path in sorted((root / group).glob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                found.append(f"{path.relative_to(root)}: a source file outside the libraries "
                             f"of {group}/")
    return files, found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent)
    files, found = violations(root)
    for text in found:
        print(text)
    if found:
        print(f"layer check: {len(found)} include(s) against the layer order in {files} files")
        return 1
    if files == 0:
        print(f"layer check: no layer folder under {root}")
        return 1
    order = " < ".join(", ".join(sorted(f for f, l in LEVELS.items() if l == level))
                       for level in sorted(set(LEVELS.values())))
    print(f"layer check: {files} files in {order}; every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
