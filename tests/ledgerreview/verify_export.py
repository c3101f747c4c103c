# An independent check of a consortium ledger export file, away from the
# server: the SHA-256 of the `entries` array, both as its bytes stand in the
# document and as re-encoded from the document by the stated rules, must equal
# signature.entries_sha256, and signature.value_base64 must be the Ed25519
# signature of those 32 digest bytes under signature.public_key_base64.
#
# Usage: verify_export.py EXPORT_FILE [EXPECTED_PUBLIC_KEY_B64]
# Prints "ok <entries>" and exits 0, or names what differs and exits 1.
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

WS = b" \t\n\r"


def skip_ws(t, i):
    while i < len(t) and t[i] in WS:
        i += 1
    return i


def string_end(t, i):
    """The index after the string token that opens at t[i]."""
    assert t[i : i + 1] == b'"', f"string expected at {i}"
    i += 1
    while True:
        c = t[i : i + 1]
        if c == b"\\":
            i += 2
        elif c == b'"':
            return i + 1
        elif not c:
            raise ValueError("unterminated string")
        else:
            i += 1


def value_end(t, i):
    c = t[i : i + 1]
    if c == b'"':
        return string_end(t, i)
    if c in (b"{", b"["):
        depth = 0
        while True:
            c = t[i : i + 1]
            if c == b'"':
                i = string_end(t, i)
                continue
            if c in (b"{", b"["):
                depth += 1
            elif c in (b"}", b"]"):
                depth -= 1
                if depth == 0:
                    return i + 1
            elif not c:
                raise ValueError("unterminated container")
            i += 1
    while i < len(t) and t[i : i + 1] not in (b",", b"}", b"]") and t[i] not in WS:
        i += 1
    return i


def members(t, i):
    """(name, start, end) of each member of the object at t[i]."""
    out = []
    i = skip_ws(t, i)
    assert t[i : i + 1] == b"{"
    i = skip_ws(t, i + 1)
    if t[i : i + 1] == b"}":
        return out
    while True:
        k_end = string_end(t, i)
        name = json.loads(t[i:k_end])
        i = skip_ws(t, k_end)
        assert t[i : i + 1] == b":"
        i = skip_ws(t, i + 1)
        v_end = value_end(t, i)
        out.append((name, i, v_end))
        i = skip_ws(t, v_end)
        if t[i : i + 1] == b"}":
            return out
        assert t[i : i + 1] == b","
        i = skip_ws(t, i + 1)


def elements(t, i):
    out = []
    assert t[i : i + 1] == b"["
    i = skip_ws(t, i + 1)
    if t[i : i + 1] == b"]":
        return out
    while True:
        v_end = value_end(t, i)
        out.append((i, v_end))
        i = skip_ws(t, v_end)
        if t[i : i + 1] == b"]":
            return out
        assert t[i : i + 1] == b","
        i = skip_ws(t, i + 1)


HTML = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}
SHORT = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def encode_string(s):
    """A text member of the document: quote, backslash, \\n \\r \\t, other
    controls as \\u00XX, and the HTML-significant characters and line
    separators as \\u escapes; everything else as its UTF-8 bytes."""
    out = ['"']
    for ch in s:
        if ch in SHORT:
            out.append(SHORT[ch])
        elif ch in HTML:
            out.append(HTML[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out).encode("utf-8")


def compact(raw):
    """A stored value embedded compactly: white space between tokens dropped,
    '<', '>', '&', U+2028 and U+2029 inside strings escaped, the rest of its
    text unchanged."""
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i : i + 1]
        if c in (b" ", b"\t", b"\n", b"\r"):
            i += 1
            continue
        if c != b'"':
            out += c
            i += 1
            continue
        end = string_end(raw, i)
        body = raw[i:end]
        j = 0
        while j < len(body):
            b = body[j : j + 1]
            if b == b"\\":
                out += body[j : j + 2]
                j += 2
            elif b in (b"<", b">", b"&"):
                out += HTML[b.decode()].encode()
                j += 1
            elif body[j : j + 3] in ("\u2028".encode(), "\u2029".encode()):
                out += HTML[body[j : j + 3].decode()].encode()
                j += 3
            else:
                out += b
                j += 1
        i = end
    return bytes(out)


def reencode_entries(t, start):
    parts = []
    for e_start, _ in elements(t, start):
        m = {name: (s, e) for name, s, e in members(t, e_start)}
        tx = json.loads(t[slice(*m["ledger_tx_id"])])
        key = json.loads(t[slice(*m["key"])])
        verified = json.loads(t[slice(*m["ledger_proof_verified"])])
        assert isinstance(tx, int) and isinstance(key, str) and isinstance(verified, bool)
        one = b'{"ledger_tx_id":' + str(tx).encode() + b',"key":' + encode_string(key)
        one += b',"signed_event":' + compact(t[slice(*m["signed_event"])])
        one += b',"ledger_proof_verified":' + (b"true" if verified else b"false")
        if "ledger_proof_error" in m:
            err = json.loads(t[slice(*m["ledger_proof_error"])])
            if err:
                one += b',"ledger_proof_error":' + encode_string(err)
        parts.append(one + b"}")
    return b"[" + b",".join(parts) + b"]"


def main():
    with open(sys.argv[1], "rb") as f:
        text = f.read()
    doc = json.loads(text)
    top = {name: (s, e) for name, s, e in members(text, 0)}
    if doc.get("format") != "nq-consortium-ledger-export" or doc.get("version") != 1:
        sys.exit("not a version 1 consortium ledger export")
    sig = doc.get("signature")
    if not sig or sig.get("algo") != "ed25519":
        sys.exit("no ed25519 signature")
    if len(sys.argv) > 2 and sig["public_key_base64"] != sys.argv[2]:
        sys.exit("signed with another key")
    as_sent = text[slice(*top["entries"])]
    reencoded = reencode_entries(text, top["entries"][0])
    for what, data in (("as sent", as_sent), ("re-encoded", reencoded)):
        if hashlib.sha256(data).hexdigest() != sig["entries_sha256"]:
            sys.exit(f"entries {what}: digest differs from entries_sha256")
    public = Ed25519PublicKey.from_public_bytes(base64.b64decode(sig["public_key_base64"], validate=True))
    public.verify(base64.b64decode(sig["value_base64"], validate=True), hashlib.sha256(as_sent).digest())
    print("ok", len(doc["entries"]))


if __name__ == "__main__":
    main()
