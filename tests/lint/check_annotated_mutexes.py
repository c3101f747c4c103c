#!/usr/bin/env python3
"""Fails when code under src/ uses a mutex or lock type that clang's
thread-safety analysis cannot see (std::mutex, std::shared_mutex, their
std:: locks): it uses nq::Mutex, nq::SharedMutex and their locks from
core/mutex.h, which wraps the std:: types.

  python3 tests/lint/check_annotated_mutexes.py SRC_DIR
"""
import pathlib
import re
import sys

from lint_sources import sources

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
allowed = {"core/mutex.h"}
pattern = re.compile(r"\bstd::(?:recursive_|timed_|recursive_timed_|shared_timed_|shared_)?mutex\b"
                     r"|\bstd::(?:lock_guard|unique_lock|shared_lock|scoped_lock)\b")
found = []
files = 0
for rel, text in sources(src, allowed):
    files += 1
    for n, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        # A condition variable waits on the std::unique_lock that nq::MutexLock::native() gives.
        if pattern.search(code) and "std::unique_lock<std::mutex>&" not in code:
            found.append(f"{rel}:{n}: {line.strip()}")
for f in found:
    print("mutex or lock without thread-safety annotations (use core/mutex.h):", f)
print(f"{files} files checked, {len(found)} unannotated mutexes or locks")
sys.exit(1 if found or files == 0 else 0)
