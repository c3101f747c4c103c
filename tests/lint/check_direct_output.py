#!/usr/bin/env python3
"""Fails when a source under src/ writes to standard output or standard error
by itself instead of through one of the loggers (docs/ARCHITECTURE.md,
"A log line"): the structured logger (core/logger.h), the line log
(core/linelog.h) or the key-value log (core/kvlog.h). The loggers themselves
and the commands under cmd/, whose output is their own, are exempt.

A direct write is a use of stdout, stderr, std::cout, std::cerr or std::clog,
of STDOUT_FILENO or STDERR_FILENO, a call of printf, vprintf, puts, putchar,
perror, dprintf, fmt::print or std::print(ln), or a write(2) to descriptor 1
or 2. Comments and string literals do not count.

  python3 tests/lint/check_direct_output.py SRC_DIR
"""
import pathlib
import re
import sys

from lint_sources import sources

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
LOGGERS = ("core/linelog.cc", "core/kvlog.cc", "core/logger.cc", "core/linesink.cc")
COMMANDS = "cmd/"

direct = re.compile(r"\bstd\s*::\s*(?:cout|cerr|clog)\b|\b(?:stdout|stderr|STDOUT_FILENO|STDERR_FILENO)\b"
                    r"|(?<![\w:])(?:std\s*::\s*|::\s*)?(?:v?printf|puts|putchar|perror|dprintf)\s*\("
                    r"|\bfmt\s*::\s*print\s*\(|\bstd\s*::\s*print(?:ln)?\s*\("
                    r"|(?<![\w.>])(?:::\s*)?write\s*\(\s*[12]\s*,")
# Comments and literals, blanked out with their line breaks kept.
hidden = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

found = []
files = 0
for rel, text in sources(src, skip=LOGGERS):
    if rel.startswith(COMMANDS):
        continue
    files += 1
    code = hidden.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    for m in direct.finditer(code):
        line = code.count("\n", 0, m.start()) + 1
        what = re.sub(r"[\s(,]+$", "", m.group(0))
        found.append(f"{rel}:{line}: {what}")
for f in found:
    print("writes to standard output or error outside the loggers:", f)
print(f"{files} files checked, {len(found)} direct writes to standard output or error")
sys.exit(1 if found or files == 0 else 0)
