#!/usr/bin/env python3
"""A release host for the update tests: release_server.py --port N (loopback).

It serves the version pointer (GET /version), a signed release manifest
(GET /manifest.json) and the archives it names (GET /artifacts/<name>). The
manifest is signed here with python3-cryptography over our own encoding of the
canonical bytes, so the client's verification is checked against a second
implementation. Control API (JSON bodies):

  POST /_control/release  {"version", "binary", "format": "tar.xz"|"zip",
                    "platform": "linux-amd64", "tamper_manifest": bool,
                    "tamper_archive": bool, "wrong_digest": bool,
                    "delay_ms": int, "status": int, "first_entry_dir": bool}
  POST /_control/pointer  {"version": "...", "status": 200, "delay_ms": 0}
  POST /_control/verify   {"manifest": {...}, "public_key": "<base64>"} -> {"ok": bool, "error": "..."}
  GET  /_control/pubkey   -> {"public_key": "<base64>"}
  GET  /_control/requests -> the paths received
"""
import argparse
import base64
import datetime
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives import serialization


def js(s):
    """A JSON string as the canonical bytes write it."""
    out = ['"']
    b = s.encode("utf-8", "surrogatepass") if isinstance(s, str) else s
    text = b.decode("utf-8", "replace")
    for ch in text:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20 or ch in "<>&" or o in (0x2028, 0x2029, 0xFFFD):
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def rfc3339(ts):
    """released_at as the canonical bytes write it (ts: aware datetime)."""
    off = ts.utcoffset()
    s = ts.strftime("%Y-%m-%dT%H:%M:%S")
    if ts.microsecond:
        s += ("." + "%06d" % ts.microsecond).rstrip("0")
    if not off:
        return s + "Z"
    mins = int(off.total_seconds()) // 60
    sign = "+" if mins >= 0 else "-"
    mins = abs(mins)
    return s + "%s%02d:%02d" % (sign, mins // 60, mins % 60)


def parse_time(text):
    if text is None:
        return datetime.datetime(1, 1, 1, tzinfo=datetime.timezone.utc)
    t = text.replace("Z", "+00:00")
    if "." in t:
        head, rest = t.split(".", 1)
        i = 0
        while i < len(rest) and rest[i].isdigit():
            i += 1
        frac = rest[:i][:6].ljust(6, "0")
        t = head + "." + frac + rest[i:]
    return datetime.datetime.fromisoformat(t)


def canonical(payload):
    parts = ['{"version":', js(payload.get("version") or ""), ',"released_at":',
             js(rfc3339(parse_time(payload.get("released_at")))), ',"artifacts":']
    arts = payload.get("artifacts")
    if arts is None:
        parts.append("null")
    else:
        items = []
        for key in sorted(arts, key=lambda k: k.encode()):
            a = arts[key] or {}
            item = "%s:{\"url\":%s,\"sha256\":%s" % (js(key), js(a.get("url") or ""), js(a.get("sha256") or ""))
            if a.get("size_bytes"):
                item += ",\"size_bytes\":%d" % a["size_bytes"]
            items.append(item + "}")
        parts.append("{" + ",".join(items) + "}")
    parts.append("}")
    return "".join(parts).encode()


class State:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        self.lock = threading.Lock()
        self.pointer = {"version": "v0.0.0", "status": 200, "delay_ms": 0}
        self.manifest = None
        self.manifest_bytes = b"{}"
        self.artifacts = {}
        self.delay_ms = 0
        self.status = 200
        self.requests = []

    def public_b64(self):
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(raw).decode()


STATE = State()
BASE = {"url": ""}


def make_archive(binary, fmt, first_entry_dir):
    with open(binary, "rb") as f:
        data = f.read()
    if fmt == "zip":
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            if first_entry_dir:
                z.writestr("nqdb/", b"")
            z.writestr("nqdb/nqdb" if first_entry_dir else "nqdb", data)
        return buf.getvalue()
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "nqdb"))
        target = os.path.join(d, "nqdb", "nqdb")
        with open(target, "wb") as f:
            f.write(data)
        out = os.path.join(d, "out.tar.xz")
        member = "nqdb" if first_entry_dir else "nqdb/nqdb"
        env = dict(os.environ, XZ_OPT="-0 -T0")
        subprocess.run(["tar", "-cJf", out, "-C", d, member], check=True, env=env)
        with open(out, "rb") as f:
            return f.read()


def build_release(wanted):
    fmt = wanted.get("format", "tar.xz")
    name = "nqdb-%s.%s" % (wanted["version"], fmt)
    if wanted.get("url_suffix"):
        name += wanted["url_suffix"]
    archive = make_archive(wanted["binary"], fmt, wanted.get("first_entry_dir", False))
    digest = hashlib.sha256(archive).hexdigest()
    if wanted.get("wrong_digest"):
        digest = hashlib.sha256(archive + b"x").hexdigest()
    payload = {
        "version": wanted["version"],
        "released_at": "2026-12-01T10:00:00.5+02:00",
        "artifacts": {wanted.get("platform", "linux-amd64"): {
            "url": BASE["url"] + "/artifacts/" + name, "sha256": digest, "size_bytes": len(archive)}},
    }
    sig = STATE.key.sign(canonical(payload))
    manifest = {"signed_payload": payload, "signature": base64.b64encode(sig).decode(), "signing_key_id": "test"}
    if wanted.get("tamper_manifest"):
        payload["version"] = wanted["version"] + "1"
    if wanted.get("tamper_archive"):
        archive = archive[:-1] + bytes([archive[-1] ^ 1])
    with STATE.lock:
        STATE.manifest = manifest
        # Indented and with its keys in another order: the signature holds anyway.
        STATE.manifest_bytes = json.dumps(manifest, indent=2, sort_keys=True).encode()
        STATE.artifacts = {name: archive}
        STATE.delay_ms = int(wanted.get("delay_ms", 0))
        STATE.status = int(wanted.get("status", 200))
    return {"url": BASE["url"] + "/manifest.json", "public_key": STATE.public_b64(), "sha256": digest}


def verify(body):
    try:
        pub = Ed25519PublicKey.from_public_bytes(base64.b64decode(body["public_key"]))
        m = body["manifest"]
        pub.verify(base64.b64decode(m["signature"]), canonical(m["signed_payload"]))
        return {"ok": True}
    except Exception as e:  # noqa: BLE001 - the answer names what failed
        return {"ok": False, "error": repr(e)}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_json(self):
        n = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(n) or b"{}")

    def do_GET(self):
        with STATE.lock:
            STATE.requests.append(self.path)
        if self.path == "/_control/health":
            return self.send(200, b"{}")
        if self.path == "/_control/pubkey":
            return self.send(200, json.dumps({"public_key": STATE.public_b64()}).encode())
        if self.path == "/_control/requests":
            with STATE.lock:
                return self.send(200, json.dumps(STATE.requests).encode())
        if self.path == "/version":
            p = STATE.pointer
            time.sleep(p.get("delay_ms", 0) / 1000)
            body = json.dumps({"version": p.get("version", "")}).encode()
            return self.send(int(p.get("status", 200)), body)
        if self.path == "/manifest.json":
            time.sleep(STATE.delay_ms / 1000)
            return self.send(STATE.status, STATE.manifest_bytes)
        if self.path.startswith("/artifacts/"):
            name = self.path[len("/artifacts/"):]
            time.sleep(STATE.delay_ms / 1000)
            data = STATE.artifacts.get(name)
            if data is None:
                return self.send(404, b"not found", "text/plain")
            return self.send(200, data, "application/octet-stream")
        self.send(404, b"not found", "text/plain")

    def do_POST(self):
        body = self.read_json()
        if self.path == "/_control/release":
            return self.send(200, json.dumps(build_release(body)).encode())
        if self.path == "/_control/pointer":
            STATE.pointer = body
            return self.send(200, b"{}")
        if self.path == "/_control/verify":
            return self.send(200, json.dumps(verify(body)).encode())
        self.send(404, b"not found", "text/plain")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    BASE["url"] = "http://127.0.0.1:%d" % srv.server_address[1]
    print("listening on %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
