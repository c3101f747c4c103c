#!/usr/bin/env python3
"""Fails when a source under src/ reaches a layer above its own.

From the bottom up (docs/ARCHITECTURE.md, "Layers"):
  services    every directory not named below (core, data, accounts, graph,
              nqql, catalog, platform, ...)
  http        the HTTP layer: http/ (the application layer over Beast) and the
              middleware and listeners built on it: midware/, obs/, acme/
  api         api/, every HTTP handler, one folder per area
  root        routes/ (the route tree) and cmd/ (the commands and start-up)

A source may include headers of its own layer and the layers below it. A
service also names no handler type of the HTTP layer (`http::Ctx`,
`http::Router`, ...), not even by a forward declaration. The AI toolkit, tavik/, includes only core/ and itself.

  python3 tests/lint/check_layers.py SRC_DIR
"""
import pathlib
import re
import sys

from lint_sources import sources

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
LAYERS = {"services": 0, "http": 1, "api": 2, "root": 3}
TOP = {"http": "http", "midware": "http", "obs": "http", "acme": "http", "api": "api", "routes": "root", "cmd": "root"}


def layer_of(rel):
    return TOP.get(rel.split("/", 1)[0], "services")


include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
http_name = re.compile(r"\bhttp::(?:Ctx|Router|App|Handler|Bind|Fail|ServerFail|HttpError|BadRequest)\b|\bnamespace\s+nq::http\b")
comment = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
known = {p.name for p in src.iterdir() if p.is_dir()}

found = []
files = 0
for rel, text in sources(src):
    own = layer_of(rel)
    files += 1
    for m in include.finditer(text):
        target = m.group(1)
        top = target.split("/", 1)[0]
        if "/" not in target or top not in known:
            continue  # a system, generated or same-directory header
        theirs = layer_of(target)
        # The AI toolkit is a library of its own over core/ alone.
        if rel.startswith("tavik/") and top not in ("core", "tavik"):
            line = text.count("\n", 0, m.start()) + 1
            found.append(f"{rel}:{line}: tavik includes more than core/: {target}")
        if LAYERS[theirs] > LAYERS[own]:
            line = text.count("\n", 0, m.start()) + 1
            found.append(f"{rel}:{line}: {own} includes {theirs}: {target}")
    if own == "services":
        code = comment.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        for m in http_name.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            found.append(f"{rel}:{line}: a service names the HTTP layer: {m.group(0)}")
for f in found:
    print("layer reached upward:", f)
print(f"{files} files checked, {len(found)} upward reaches")
sys.exit(1 if found or files == 0 else 0)
