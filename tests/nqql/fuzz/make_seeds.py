"""Writes the query of every conformance case into a file of its own: the
seed corpus of the parser fuzz target. Usage: make_seeds.py OUT_DIR FILE..."""
import os
import sys


def queries(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i] != "parse":
            i += 1
            continue
        i += 1
        q = []
        while i < len(lines) and lines[i] != "----":
            q.append(lines[i])
            i += 1
        yield "\n".join(q)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    n = 0
    for path in sorted(sys.argv[2:]):
        for q in queries(path):
            with open(os.path.join(out, "seed-%04d" % n), "wb") as f:
                f.write(q.encode("utf-8"))
            n += 1


main()
