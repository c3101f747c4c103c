#!/usr/bin/env python3
"""Fails when a handler composes the text of a server-error answer from an
internal error: a database or driver message, an exception's what(), an
errno text. Such an answer hands the client whatever a deeper layer wrote
(SQL, paths, addresses of other services); a handler answers a server error
with a text of its own and keeps the error as the cause, which the renderer
logs and the error reporter sends:

    return http::ServerFail("failed to seal backup", err);      // right
    return http::KindFail(err, "failed to share node");         // right
    return http::Fail(500, "failed to seal backup: " + err.Message());  // refused

A text is composed from an internal error when it calls Message(), what(),
strerror() or CauseText(). An answer is a server error unless its status is a
literal 4xx or a kind that maps below 500: ServerFail, KindFail's server
text, a 5xx, kInternal/kUnavailable and a status held in a variable all count.
Handlers are the sources under api/, midware/ and routes/.

  python3 tests/lint/check_internal_error_texts.py SRC_DIR
"""
import pathlib
import re
import sys

from lint_sources import sources

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
HANDLER_DIRS = ("api/", "midware/", "routes/")
# Answers allowed to show an error's text, with the reason. An entry that no
# longer matches an answer fails the check too.
ALLOWED = {
    # 502: the tenant's own model service refused the call (its status and at
    # most 500 bytes of its answer, never a request header or the key); the
    # administrator testing the settings or the analyst classifying needs it.
    ("api/ai/tenant.cc", '"provider " + cfg->provider + " not registered: " + provider.error().Message()'): "the registry's list of providers, shown to the administrator",
    ("api/ai/tenant.cc", "resp.error().Message()"): "the model service's refusal, shown to the administrator",
    ("api/ai/ttp_routes.cc", '"classification failed: " + proposals.error().Message()'): "the model service's refusal or unreadable answer",
    # 502: the broker's answer to the registration the operator started; the
    # same text is the identity status's last_register_error.
    ("api/identity/identity_routes.cc", '"broker bootstrap failed: " + e.Message()'):
        "the outside service's refusal, shown to the operator",
    # 502: the outside source's refusal, in our own texts (the server's status
    # line and at most 512 bytes of its answer); the caller's credentials are
    # never part of them.
    ("api/inventory/inventory_routes.cc", "scan.error().Message()"): "the Nessus server's refusal, shown to the caller",
    ("api/inventory/inventory_routes.cc", "inv.error().Message()"): "Entra's or Graph's refusal, shown to the caller",
    ("api/inventory/vuln_routes.cc", "f.error().Message()"): "NVD's failure, shown to the caller",
    # 502: the administrator's reset link was stored but not mailed; the
    # reset service's own texts ("email sender not configured", "send email: ...").
    ("api/admin/users.cc", '"password reset token generated, but email delivery failed: " + e.Message()'):
        "the mail step's failure, shown to the platform administrator",
    # 502: the network's failure to reach the operator's Forgejo server (the
    # request's token travels in a header, never in the text).
    ("api/feedback/triage_routes.cc", '"forgejo request failed: " + answer.error().Message()'):
        "the Forgejo request's failure, shown to the platform administrator",
    # 500: the payment provider refused the transfer; the operator paying out
    # needs its reason ("create transfer: " and the provider's message; the
    # secret key travels in a header, never in the text).
    ("api/bounty/payout_routes.cc", '"stripe transfer failed: " + transfer.error().Message()'):
        "the payment provider's refusal, shown to the operator",
    # The fixed texts of the invitation service's sentinel errors.
    ("api/consortium/invite_routes.cc", "r.value.Message()"): "a sentinel's fixed text",
    ("api/consortium/invite_routes.cc", "err.Message()"): "a sentinel's fixed text (compared just before)",
    # The sample routes answer the sample store's own texts ("samplestore: node
    # not found in tenant", a blob store's failure) and a sample repository's
    # refusal (502); a database failure gets a text of its own.
    ("api/graph/samples.cc", "err.Message()"): "the sample store's and the repositories' own texts",
    # Still answering with their cause's text; each is to get a text of its own.
    ("api/catalog/admin_routes.cc", '"failed to create schema: " + row.error().Message()'): "answers its cause's text still",
    ("api/catalog/admin_routes.cc", '"failed to create schema " + b.name + ": " + made.error().Message()'): "answers its cause's text still",
    ("api/graph/schema_versions.cc", '"failed to create draft: " + draft.error().Message()'): "answers its cause's text still",
    ("api/graph/schema_versions.cc", '"failed to set type definitions: " + set.error().Message()'): "answers its cause's text still",
    ("api/org/invitations.cc", "e.Message()"): "answers its cause's text still",
    ("api/org/org_routes.cc", "e.Message()"): "answers its cause's text still",
    ("api/profile/payout_account_routes.cc", '"failed to create Stripe account: " + created.error().Message()'):
        "answers its cause's text still",
    ("api/profile/payout_account_routes.cc", '"failed to build onboarding link: " + link.error().Message()'):
        "answers its cause's text still",
    ("api/public/public_info.cc", '"release manifest on disk is malformed: " + e.Message()'): "answers its cause's text still",
}

# Calls that build an answer: name -> (index of the status argument or None
# when the answer is always a server error, index of the text argument).
CALLS = {
    "Fail": (0, 1),
    "NewHttpError": (0, 1),
    "HttpError": (0, 1),
    "ServerFail": (None, 0),
    "KindFail": (None, 1),
}
call = re.compile(r"\b(?:http::)?(" + "|".join(CALLS) + r")\s*\(")
internal_text = re.compile(r"\.\s*(?:Message|what)\s*\(\s*\)|\bstrerror\s*\(|\bCauseText\s*\(")
refusal_kinds = {"kNotFound", "kInvalidInput", "kUnauthenticated", "kForbidden", "kConflict",
                 "kTooManyRequests", "kUnprocessable"}
blank = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def arguments(code, start):
    """The argument texts of the call whose "(" is at `start`, split at the
    top-level commas, and the index just past its ")"."""
    depth, args, begin = 0, [], start + 1
    i = start
    while i < len(code):
        ch = code[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth == 0:
                args.append((begin, i))
                return args, i + 1
        elif ch == "," and depth == 1:
            args.append((begin, i))
            begin = i + 1
        i += 1
    return args, len(code)


def server_status(status):
    s = status.strip()
    if re.fullmatch(r"4\d\d", s):
        return False
    kind = re.fullmatch(r"(?:nq::)?ErrorKind::(\w+)", s)
    return not (kind and kind.group(1) in refusal_kinds)


found = []
used = set()
files = 0
for rel, text in sources(src):
    if not rel.startswith(HANDLER_DIRS):
        continue
    files += 1
    # Literals and comments blanked in place, so offsets match the text.
    code = blank.sub(lambda m: m.group(0)[0] + " " * (len(m.group(0)) - 2) + m.group(0)[-1]
                     if m.group(0)[0] in "\"'" else re.sub(r"[^\n]", " ", m.group(0)), text)
    for m in call.finditer(code):
        status_at, text_at = CALLS[m.group(1)]
        args, _ = arguments(code, m.end() - 1)
        if len(args) <= text_at:
            continue
        if status_at is not None and not server_status(code[slice(*args[status_at])]):
            continue
        if not internal_text.search(code[slice(*args[text_at])]):
            continue
        shown = " ".join(text[slice(*args[text_at])].split())
        if (rel, shown) in ALLOWED:
            used.add((rel, shown))
            continue
        line = text.count("\n", 0, m.start()) + 1
        found.append(f"{rel}:{line}: {m.group(1)}(... {shown} ...)")
stale = [f"{rel}: {shown}" for rel, shown in sorted(set(ALLOWED) - used)]
for f in found:
    print("server error answered with an internal error's text (give a text of its own, the error as cause):", f)
for f in stale:
    print("allowed answer no longer found (remove it from the list):", f)
print(f"{files} handler files checked, {len(found)} answers with an internal error's text, "
      f"{len(stale)} allowed answers no longer found")
sys.exit(1 if found or stale or files == 0 else 0)
