#!/usr/bin/env python3
"""Lists the mutable statics and globals under src/ (variables of static or
thread storage that are not const or constexpr: namespace-scope variables,
static locals, static data members, thread_locals) and fails on any that is not
in the reviewed allow-list below. Shared state belongs in a service passed in
through Services; a static that must stay is added here with its reason.

  python3 tests/lint/check_mutable_statics.py SRC_DIR [--list]
"""
import pathlib
import re
import sys

from lint_sources import sources

# File -> (its allowed names, why they may stay). Each entry is a reviewed
# exception; a new static needs an entry (and a reason that holds) or a service.
ALLOWED_BY_FILE = {
    "accounts/apikeys/apikey.cc": ("c", "the key-state and matched-secret caches every guard of the process shares; GUARDED_BY their mutex"),
    "accounts/signin/auth_database.cc": ("mu current", "the database the session guard reads, set by start-up"),
    "accounts/signin/session_cache_hooks.cc": ("mu hooks watched", "the write hooks that refresh the session cache, one set per process"),
    "accounts/org/tenant.cc": ("stripes", "striped locks: fixed memory, one set per process by design"),
    "graph/txlock.cc": ("stripes", "striped locks: fixed memory, one set per process by design"),
    "graph/stix/stix.cc": ("c", "each thread's SHA-1 context for the deterministic STIX ids"),
    "cmd/metrics_server.cc": ("server", "the dedicated /metrics listener, alive as long as the process"),
    "core/cookies.cc": ("n", "the cookie names, set from the port at start-up; GUARDED_BY their mutex"),
    "core/errorlog.cc": ("mu sink", "the process error-log sink behind its mutex"),
    "core/http_client.cc": ("once", "libcurl's global initialisation, once per process"),
    "core/linelog.cc": ("g_level", "the process log level (atomic)"),
    "core/logger.cc": ("g_level mu g_generation l seen copy", "the process logger: one slot behind its mutex, a per-thread copy renewed by generation"),
    "core/metrics.cc": ("c", "the follow-up failure counts by step, for /metrics; GUARDED_BY their mutex"),
    "core/linesink.cc": ("next mine", "each thread's shard of the log buffer"),
    "core/querytiming.cc": ("g_threshold_ns", "the slow-query threshold from the command line (atomic)"),
    "core/scheduler.cc": ("c", "the real steady clock"),
    "core/sentry.cc": ("c on", "the process error reporter, installed by serve (atomics)"),
    "core/settings.cc": ("s", "settings published once by start-up before anything reads them"),
    "data/mutate.cc": ("mu cache cached_bytes", "statement texts by entity declaration, bounded; GUARDED_BY their mutex"),
    "data/query.cc": ("mu cache", "statement texts and projections by entity declaration; GUARDED_BY their mutex"),
    "data/seal.cc": ("mu k", "the sealing key, set by start-up; read under its mutex"),
    "graph/node_counts.cc": ("seen", "the schema cookie at which the count triggers were seen; GUARDED_BY its mutex"),
    "graph/node_store.cc": ("docs", "bounded cache of compatibility documents; GUARDED_BY its mutex"),
    "http/csrf.cc": ("k", "each thread's HMAC context"),
    "http/random_id.cc": ("pool used", "each thread's block of kernel random bytes for request ids and CSRF tokens"),
    "http/session.h": ("head", "each I/O thread's reused buffer for answer heads"),
    "midware/ratelimit.cc": ("l", "the limiters of the rate-limit guards (atomic pointers), replaced by tests"),
    "midware/session_cache.cc": ("c", "the session cache of the guard; GUARDED_BY its mutex"),
    "obs/client_errors.cc": ("s", "secrets registered for masking in error reports; GUARDED_BY their mutex"),
    "obs/request_middleware.cc": ("g", "the pace of the too-many-requests log line; GUARDED_BY its mutex"),
    "platform/platform_config.cc": ("create_mu mu", "mutexes that serialise the platform record's creation and reads"),
    "api/error_reports/sentry_webhook.cc": ("upsert_mu", "serialises lookup and write of one incoming report"),
}
ALLOWED = {f"{f}:{n}": why for f, (names, why) in ALLOWED_BY_FILE.items() for n in names.split()}

args = [a for a in sys.argv[1:] if not a.startswith("--")]
src = pathlib.Path(args[0] if args else "src")
list_all = "--list" in sys.argv


_LEXEMES = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def strip(text):
    """Comments and literals blanked out, line breaks kept."""
    def blank(m):
        t = m.group(0)
        keep = "\n" * t.count("\n")
        return keep if t.startswith("/") else '""' + keep
    return _LEXEMES.sub(blank, text)


TYPE = r"(?:[\w:]+(?:\s*<[^;{}()]*?>)?(?:\s*::\s*\w+)*[\s*&]*?)"
# `static` or `thread_local` declarations: locals, members, file-scope statics.
storage = re.compile(r"(?:^|[;{}]\s*|\n\s*)((?:static|thread_local)\b(?:\s+(?:static|thread_local|inline|mutable|volatile))*)\s+"
                     r"(?!(?:const|constexpr|consteval|constinit\s+const)\b)(" + TYPE + r")\s*\b(\w+)\s*(\[[^\]]*\])?\s*"
                     r"(?=[=;{]|GUARDED_BY|PT_GUARDED_BY)")
# Namespace-scope variables (the sources do not indent inside namespaces).
globl = re.compile(r"^(?!(?:const|constexpr|extern|using|typedef|return|namespace|template|concept|class|struct|enum|union|friend|static|thread_local|inline\s+constexpr|case|default|public|private|protected|else|do|goto)\b)"
                   r"(" + TYPE + r")\s+\b(\w+)\s*(\[[^\]]*\])?\s*(?=[=;{]|GUARDED_BY|PT_GUARDED_BY)", re.M)

found = []
files = 0
for rel, raw in sources(src):
    files += 1
    text = strip(raw)
    hits = []
    for m in storage.finditer(text):
        hits.append((m.start(1), m.group(3), m.group(2).strip()))
    for m in globl.finditer(text):
        typ = m.group(1).strip()
        if typ.startswith("const ") or typ in ("", "else", "return") or typ.endswith("::"):
            continue
        hits.append((m.start(1), m.group(2), typ))
    for pos, name, typ in sorted(hits):
        line = text.count("\n", 0, pos) + 1
        found.append((rel, line, name, typ))

bad = [f for f in found if f"{f[0]}:{f[2]}" not in ALLOWED]
stale = sorted(set(ALLOWED) - {f"{f[0]}:{f[2]}" for f in found})
for rel, line, name, typ in (found if list_all else bad):
    print(f"{'allowed' if f'{rel}:{name}' in ALLOWED else 'mutable static'}: {rel}:{line}: {typ} {name}")
for key in stale:
    print(f"allow-list entry matches nothing (remove it): {key}")
print(f"{files} files checked, {len(found)} mutable statics, {len(bad)} not in the allow-list")
sys.exit(1 if bad or stale or files == 0 else 0)
