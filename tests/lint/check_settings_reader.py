#!/usr/bin/env python3
"""Fails when a source under src/ other than the settings reader reads the
process environment. The flags, their NQDB_ forms, the other environment
variables and the test hooks are read once, in cmd/serve_flags.cc, into the
serve options, which start-up hands to whatever needs a value
(docs/services.md, "Options, services and the rules for adding things").

A read is a call of getenv or secure_getenv (with or without std:: or ::), or
a use of environ or __environ. Comments and string literals do not count.

  python3 tests/lint/check_settings_reader.py SRC_DIR
"""
import pathlib
import re
import sys

from lint_sources import sources

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
READER = "cmd/serve_flags.cc"

read = re.compile(r"\b(?:secure_)?getenv\s*\(|\b(?:__)?environ\b")
# Comments and literals, blanked out with their line breaks kept.
hidden = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

found = []
files = 0
for rel, text in sources(src, skip=(READER,)):
    files += 1
    code = hidden.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    for m in read.finditer(code):
        line = code.count("\n", 0, m.start()) + 1
        found.append(f"{rel}:{line}: {m.group(0).rstrip('( ')}")
for f in found:
    print("environment read outside", READER + ":", f)
print(f"{files} files checked, {len(found)} environment reads outside the settings reader")
sys.exit(1 if found or files == 0 else 0)
