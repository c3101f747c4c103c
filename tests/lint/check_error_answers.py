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

from source_tree import line_of, report, sources

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
# The renderer itself, and the answer methods of the HTTP layer.
allowed = {"http/errors.cc", "http/ctx.cc", "http/app.h"}
patterns = [
    re.compile(r"\.\s*(?:Status|JSON|SendStatus)\s*\(\s*[45]\d\d\b"),
    re.compile(r"\.\s*JSONError\s*\("),
]
found = []
files = 0
for rel, text in sources(src):
    if rel.startswith("data/gen/") or rel in allowed:
        continue
    files += 1
    for pat in patterns:
        for m in pat.finditer(text):
            line = line_of(text, m.start())
            found.append(f"{rel}:{line}: {text.splitlines()[line - 1].strip()}")
sys.exit(report(found, files, "error answer written directly (return the error instead)",
                  "error answers written directly"))
