#!/usr/bin/env python3
"""Fails when code under src/ writes an error answer itself instead of returning
the error to the one renderer (http::RenderError behind the App's error handler):
an error status set on the answer (`Status(4xx)`, `JSON(4xx, ...)`,
`JSONError(...)`, `SendStatus(4xx)`).

  python3 tests/lint/check_error_answers.py SRC_DIR
"""
import pathlib
import re
import sys

from lint_sources import sources

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
# The renderer itself, and the answer methods of the HTTP layer.
allowed = {"http/errors.cc", "http/ctx.cc", "http/app.h"}
patterns = [
    re.compile(r"\.\s*(?:Status|JSON|SendStatus)\s*\(\s*[45]\d\d\b"),
    re.compile(r"\.\s*JSONError\s*\("),
]
found = []
files = 0
for rel, text in sources(src, allowed):
    if rel.startswith("data/gen/"):
        continue
    files += 1
    for pat in patterns:
        for m in pat.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            found.append(f"{rel}:{line}: {text.splitlines()[line - 1].strip()}")
for f in found:
    print("error answer written directly (return the error instead):", f)
print(f"{files} files checked, {len(found)} error answers written directly")
sys.exit(1 if found or files == 0 else 0)
