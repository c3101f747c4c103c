#!/usr/bin/env python3
"""A stand-in for the federation broker, for the tests.

A real HTTP server on a loopback port. Its cryptography is Python's
`cryptography` package, independent of the server's own code, so that
signatures and envelopes are checked across two implementations.

Broker endpoints (paths after the base address):
  POST /pki/register            signed; registers {encryption_key, public_key, tenant_id}
  POST /pki/rotate              signed; records a rotation of the signer
  GET  /pki/<tenant>[?at=time]  the tenant's keys (at a time: the key active then)
  GET  /pki/<tenant>/history    the tenant's key history; 404 when none
  GET  /pki/broker              the notary key
  POST /pki/cosign              a signed consortium event; its cosignature by the notary key
  POST /relay/send              signed; queues an envelope for its recipient
  GET  /relay/inbox             signed; the inbox of X-Tenant-ID
  GET  /relay/events            signed; an event stream of "new-message" events
  POST /invite/register         signed; keeps an invitation under its token_hash
  GET  /invite/<hash>           signed; the invitation; 404 when none
  GET  /consortium/directory    signed; the directory's rows
  POST /consortium/publish      signed; adds or refreshes a row (by id)
  POST /consortium/unpublish/<id>  signed; withdraws a row

Every signed request is checked: the tenant's registered key (for a
registration, the key it registers), a timestamp within 5 minutes, a nonce
never seen before. Failures answer 401.

Control API (for the tests, under /_control/):
  GET  health                   200 once serving
  GET  requests                 every broker request received, in order
  POST override                 {path, method?, status?, delay_ms?, body?}: how to answer a path
  POST reset                    forgets overrides, requests, nonces and state
  POST peers                    makes a peer installation with keys of its own, registered
  POST sign                     {tenant_id, message_b64}: a peer's Ed25519 signature
  POST enqueue                  {recipient_tenant_id, sender_tenant_id, consortium_id, payload_b64}:
                                seals the payload to the recipient's registered key
  GET  sent                     envelopes received by /relay/send, opened when sent to a peer
  POST history                  {tenant_id, keys}: sets a tenant's key history as served
  POST missed                   {tenant_id, summary}: the inbox's missed_summary for a tenant
  POST script                   {method?, path, responses: [{status, body?, delay_ms?}]}: the next
                                answers of a signed path, one per request, checked and recorded
                                first; then the path answers as usual
  POST directory                {rows}: sets the directory's rows
  POST trust                    {tenant_id, public_key_hex}: registers a raw Ed25519 signing key

Extensions: every module ext_*.py beside this file is loaded at start, in
name order. A module may define
  routes(handler, broker, path, query) -> bool   answers a broker path (under the lock)
  control(handler, broker, what, req) -> bool    answers a control path (under the lock)
  reset(broker)                                  clears its state
and is handed this module as `fb` (setup(fb)) for the shared helpers.

Run: fakebroker.py --port N (0: any free port). Prints "listening on PORT"
once it serves.
"""

import argparse
import base64
import glob
import importlib
import datetime
import hashlib
import json
import os
import re
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAX_SKEW_SECONDS = 300


# ---- cryptography of the protocol, written from its description ----

def pem_of(public_key):
    return public_key.public_bytes(serialization.Encoding.PEM,
                                   serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def raw_of(public_key):
    return public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def ed25519_from_pem(pem):
    key = serialization.load_pem_public_key(pem.encode())
    if not isinstance(key, Ed25519PublicKey):
        raise ValueError("not an Ed25519 key")
    return key


def request_text(method, path, body, timestamp, nonce):
    return "\n".join([method, path, hashlib.sha256(body).hexdigest(), timestamp, nonce]).encode()


def seal(recipient_public_raw, payload):
    eph = X25519PrivateKey.generate()
    eph_pub = raw_of(eph.public_key())
    shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient_public_raw))
    key = hashlib.sha256(shared + eph_pub + recipient_public_raw).digest()
    nonce = os.urandom(12)
    return eph_pub + nonce + AESGCM(key).encrypt(nonce, payload, None)


def open_sealed(own_private, envelope):
    if len(envelope) < 60:
        raise ValueError("ciphertext too short")
    eph_pub = envelope[:32]
    own_pub = raw_of(own_private.public_key())
    shared = own_private.exchange(X25519PublicKey.from_public_bytes(eph_pub))
    key = hashlib.sha256(shared + eph_pub + own_pub).digest()
    return AESGCM(key).decrypt(envelope[32:44], envelope[44:], None)


def parse_time(text):
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    # Python reads at most six fraction digits.
    m = re.fullmatch(r"(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?([+-]\d\d:\d\d)", text)
    if not m:
        raise ValueError("not an RFC 3339 time: " + text)
    text = m.group(1) + "." + (m.group(2) or "")[:6].ljust(6, "0") + m.group(3)
    return datetime.datetime.fromisoformat(text)


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


# ---- state ----

class Broker:
    def __init__(self):
        self.lock = threading.Condition()
        self.notary = Ed25519PrivateKey.generate()
        self.reset()

    def reset(self):
        with self.lock:
            self.pki = {}          # tenant -> {"public_key", "encryption_key"}
            self.history = {}      # tenant -> [key entries]
            self.nonces = set()
            self.requests = []
            self.overrides = {}    # (method, path) -> {status, delay_ms, body}
            self.peers = {}        # tenant -> {"ed": key, "x": key}
            self.inbox = {}        # tenant -> [envelopes]
            self.sent = []
            self.missed = {}
            self.invites = {}      # token hash -> registration body
            self.directory = {}    # consortium id -> row (insertion order)
            self.scripts = {}      # (method, path) -> [responses]
            self.tx = 0
            for ext in EXTENSIONS:
                if hasattr(ext, "reset"):
                    ext.reset(self)
            self.lock.notify_all()

    def next_tx(self):
        self.tx += 1
        return self.tx

    def register(self, tenant, public_key, encryption_key):
        entry = self.pki.get(tenant)
        self.pki[tenant] = {"public_key": public_key, "encryption_key": encryption_key}
        hist = self.history.setdefault(tenant, [])
        for key_type, key in (("signing", public_key), ("encryption", encryption_key)):
            if not any(k["key_type"] == key_type and k["public_key"] == key for k in hist):
                hist.append({"key_type": key_type, "public_key": key, "active_from": now_text(),
                             "revoked_at": "", "superseded_by": "", "transition_signature": "",
                             "transition_payload": ""})
        return entry is None


def load_extensions():
    out = []
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    for path in sorted(glob.glob(os.path.join(here, "ext_*.py"))):
        mod = importlib.import_module(os.path.basename(path)[:-3])
        if hasattr(mod, "setup"):
            mod.setup(sys.modules[__name__])
        out.append(mod)
    return out


EXTENSIONS = load_extensions()
BROKER = Broker()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    # ---- plumbing ----

    def body(self):
        if not hasattr(self, "_body"):
            n = int(self.headers.get("Content-Length") or 0)
            self._body = self.rfile.read(n) if n else b""
        return self._body

    def send(self, status, obj=None, raw=None):
        data = raw if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)

    def json_body(self):
        try:
            return json.loads(self.body() or b"{}")
        except ValueError:
            return None

    def verify(self, key_pem=None):
        """Checks the X-NQ-* headers; the signer's tenant, or an error text."""
        h = self.headers
        tenant, ts, nonce, sig = (h.get("X-NQ-Tenant"), h.get("X-NQ-Timestamp"), h.get("X-NQ-Nonce"),
                                  h.get("X-NQ-Signature"))
        if not (tenant and ts and nonce and sig):
            return None, "missing signature headers"
        try:
            skew = abs((datetime.datetime.now(datetime.timezone.utc) - parse_time(ts)).total_seconds())
        except ValueError:
            return None, "bad timestamp"
        if skew > MAX_SKEW_SECONDS:
            return None, "stale timestamp"
        if key_pem is None:
            entry = BROKER.pki.get(tenant)
            if entry is None:
                return None, "unknown tenant"
            key_pem = entry["public_key"]
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        try:
            ed25519_from_pem(key_pem).verify(base64.b64decode(sig, validate=True),
                                             request_text(self.command, path, self.body(), ts, nonce))
        except (InvalidSignature, ValueError):
            return None, "bad signature"
        if (tenant, nonce) in BROKER.nonces:
            return None, "nonce reused"
        BROKER.nonces.add((tenant, nonce))
        return tenant, None

    def record(self, verified):
        BROKER.requests.append({
            "method": self.command, "path": urllib.parse.urlsplit(self.path).path,
            "query": urllib.parse.urlsplit(self.path).query,
            "headers": {k: v for k, v in self.headers.items() if k.lower().startswith("x-")},
            "body": self.body().decode(errors="replace"), "verified": verified})

    # ---- dispatch ----

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        # One handler serves every request of a kept-alive connection.
        self.__dict__.pop("_body", None)
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        if path.startswith("/_control/"):
            return self.control(path[len("/_control/"):], parts.query)
        override = BROKER.overrides.get((self.command, path)) or BROKER.overrides.get(("*", path))
        if override and override.get("statuses") is not None:
            # A status sequence: one answer per request, then the usual handling.
            with BROKER.lock:
                seq = override["statuses"]
                status = seq.pop(0) if seq else None
            if status is not None:
                self.body()
                with BROKER.lock:
                    self.record(None)
                return self.send(status, raw=(override.get("body") or "").encode())
            override = None
        if override:
            time.sleep(override.get("delay_ms", 0) / 1000.0)
            if "status" in override:
                self.body()
                with BROKER.lock:
                    self.record(None)
                body = override.get("body")
                return self.send(override["status"], raw=(body or "").encode())
        if path == "/relay/events":
            return self.events()
        script = None
        with BROKER.lock:
            queue = BROKER.scripts.get((self.command, path)) or BROKER.scripts.get(("*", path))
            if queue:
                script = queue.pop(0)
                _, err = self.verify()
                self.record(err is None)
        if script is not None:
            time.sleep(script.get("delay_ms", 0) / 1000.0)
            return self.send(script.get("status", 200), raw=(script.get("body") or "").encode())
        with BROKER.lock:
            self.broker(path, urllib.parse.parse_qs(parts.query))

    def broker(self, path, query):
        b = BROKER
        for ext in EXTENSIONS:
            if hasattr(ext, "routes") and ext.routes(self, b, path, query):
                return
        if self.command == "POST" and path == "/pki/register":
            req = self.json_body() or {}
            tenant, err = self.verify(req.get("public_key", ""))
            self.record(err is None)
            if err:
                return self.send(401, {"error": err})
            if req.get("tenant_id") != tenant:
                return self.send(403, {"error": "tenant mismatch"})
            created = b.register(tenant, req.get("public_key", ""), req.get("encryption_key", ""))
            return self.send(201 if created else 200, {"status": "registered"})
        if self.command == "POST" and path == "/pki/rotate":
            tenant, err = self.verify()
            self.record(err is None)
            if err:
                return self.send(401, {"error": err})
            req = self.json_body() or {}
            self.rotate(tenant, req)
            return self.send(200, {"status": "rotated"})
        if self.command == "POST" and path == "/relay/send":
            tenant, err = self.verify()
            self.record(err is None)
            if err:
                return self.send(401, {"error": err})
            req = self.json_body() or {}
            if req.get("sender_tenant_id") != tenant:
                return self.send(403, {"error": "sender mismatch"})
            msg = {"id": str(uuid.uuid4()), "sender_tenant_id": tenant,
                   "recipient_tenant_id": req.get("recipient_tenant_id", ""),
                   "consortium_id": req.get("consortium_id", ""), "ciphertext": req.get("ciphertext", ""),
                   "tx_id": b.next_tx(), "created_at": now_text()}
            b.sent.append(dict(msg, body_keys=list(req.keys())))
            b.inbox.setdefault(msg["recipient_tenant_id"], []).append(msg)
            b.lock.notify_all()
            return self.send(200, {"message_id": msg["id"], "tx_id": msg["tx_id"]})
        if self.command == "GET" and path == "/relay/inbox":
            tenant, err = self.verify()
            self.record(err is None)
            if err:
                return self.send(401, {"error": err})
            if self.headers.get("X-Tenant-ID") != tenant:
                return self.send(403, {"error": "inbox of another tenant"})
            out = {"messages": b.inbox.get(tenant, [])}
            if tenant in b.missed:
                out["missed_summary"] = b.missed[tenant]
            return self.send(200, out)
        if path.startswith("/invite/") or path.startswith("/consortium/"):
            return self.registry(path)
        self.record(None)
        if self.command == "POST" and path == "/pki/cosign":
            # The notary cosigns the event's bytes as they came, once the
            # event's own signature holds under the key it names.
            raw = self.body()
            try:
                ev = json.loads(raw)
                text = json.dumps(ev["event"], separators=(",", ":"), ensure_ascii=False)
                for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                                ("\u2029", "\\u2029")):
                    text = text.replace(ch, esc)
                Ed25519PublicKey.from_public_bytes(base64.b64decode(ev["sender_public_key"])).verify(
                    base64.b64decode(ev["signature"]), text.encode())
            except Exception:
                return self.send(400, {"error": "event signature does not verify"})
            return self.send(200, {"broker_signature": base64.b64encode(b.notary.sign(raw)).decode()})
        if self.command == "GET" and path == "/pki/broker":
            return self.send(200, {"public_key": pem_of(b.notary.public_key())})
        if self.command == "GET" and path.startswith("/pki/"):
            rest = path[len("/pki/"):]
            if rest.endswith("/history"):
                tenant = rest[:-len("/history")]
                if not b.history.get(tenant):
                    return self.send(404, {"error": "no history"})
                return self.send(200, {"tenant_id": tenant, "keys": b.history[tenant]})
            entry = b.pki.get(rest)
            if entry is None:
                return self.send(404, {"error": "unknown tenant"})
            out = {"tenant_id": rest, "public_key": entry["public_key"], "encryption_key": entry["encryption_key"]}
            if "at" in query:
                at = parse_time(query["at"][0])
                for k in b.history.get(rest, []):
                    if k["key_type"] != "signing":
                        continue
                    if parse_time(k["active_from"]) <= at and (not k["revoked_at"] or parse_time(k["revoked_at"]) > at):
                        out["public_key"] = k["public_key"]
            return self.send(200, out)
        return self.send(404, {"error": "no such endpoint"})

    def registry(self, path):
        """The invitation registry and the consortium directory (signed)."""
        b = BROKER
        _, err = self.verify()
        self.record(err is None)
        if err:
            return self.send(401, {"error": err})
        if self.command == "POST" and path == "/invite/register":
            req = self.json_body() or {}
            b.invites[req.get("token_hash", "")] = req
            return self.send(201, {"status": "registered"})
        if self.command == "GET" and path.startswith("/invite/"):
            rec = b.invites.get(path[len("/invite/"):])
            if rec is None:
                return self.send(404, {"error": "invite not found"})
            return self.send(200, {k: v for k, v in rec.items() if k != "token_hash"})
        if self.command == "GET" and path == "/consortium/directory":
            return self.send(200, list(b.directory.values()))
        if self.command == "POST" and path == "/consortium/publish":
            req = self.json_body() or {}
            b.directory[req.get("id", "")] = dict(req, refreshed_at=now_text())
            return self.send(200, {"status": "published"})
        if self.command == "POST" and path.startswith("/consortium/unpublish/"):
            b.directory.pop(path[len("/consortium/unpublish/"):], None)
            return self.send(200, {"status": "unpublished"})
        return self.send(404, {"error": "no such endpoint"})

    def rotate(self, tenant, req):
        hist = BROKER.history.setdefault(tenant, [])
        key_type, old, new = req.get("key_type"), req.get("old_public_key", ""), req.get("new_public_key", "")
        at = req.get("issued_at") or now_text()
        for k in hist:
            if k["key_type"] == key_type and k["public_key"] == old and not k["revoked_at"]:
                k.update(revoked_at=at, superseded_by=new, transition_signature=req.get("transition_signature", ""),
                         transition_payload=req.get("transition_payload", ""))
        hist.append({"key_type": key_type, "public_key": new, "active_from": at, "revoked_at": "",
                     "superseded_by": "", "transition_signature": "", "transition_payload": ""})
        entry = BROKER.pki.setdefault(tenant, {"public_key": "", "encryption_key": ""})
        entry["public_key" if key_type == "signing" else "encryption_key"] = new

    def events(self):
        tenant, err = self.verify()
        with BROKER.lock:
            self.record(err is None)
        if err:
            return self.send(401, {"error": err})
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        seen = len(BROKER.inbox.get(tenant, []))
        try:
            while True:
                with BROKER.lock:
                    BROKER.lock.wait(timeout=1.0)
                    now = len(BROKER.inbox.get(tenant, []))
                if now > seen:
                    seen = now
                    self.wfile.write(b"event: new-message\ndata: {}\n\n")
                else:
                    self.wfile.write(b": keep-alive\n\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            return

    # ---- control ----

    def control(self, what, query):
        b = BROKER
        req = self.json_body() if self.command == "POST" else {}
        if req is None:
            return self.send(400, {"error": "bad JSON"})
        if what == "health":
            return self.send(200, {"status": "ok"})
        if what == "reset":
            b.reset()
            return self.send(204)
        with b.lock:
            for ext in EXTENSIONS:
                if hasattr(ext, "control") and ext.control(self, b, what, req):
                    return
            if what == "requests":
                return self.send(200, b.requests)
            if what == "override":
                b.overrides[(req.get("method", "*"), req["path"])] = req
                return self.send(204)
            if what == "peers":
                tenant = req.get("tenant_id") or str(uuid.uuid4())
                ed, x = Ed25519PrivateKey.generate(), X25519PrivateKey.generate()
                b.peers[tenant] = {"ed": ed, "x": x}
                b.register(tenant, pem_of(ed.public_key()), raw_of(x.public_key()).hex())
                return self.send(200, {"tenant_id": tenant, **b.pki[tenant]})
            if what == "sign":
                peer = b.peers[req["tenant_id"]]
                sig = peer["ed"].sign(base64.b64decode(req["message_b64"]))
                return self.send(200, {"signature": base64.b64encode(sig).decode()})
            if what == "enqueue":
                recipient = req["recipient_tenant_id"]
                key = bytes.fromhex(b.pki[recipient]["encryption_key"])
                sealed = seal(key, base64.b64decode(req.get("payload_b64", "")))
                msg = {"id": str(uuid.uuid4()), "sender_tenant_id": req.get("sender_tenant_id", ""),
                       "recipient_tenant_id": recipient, "consortium_id": req.get("consortium_id", ""),
                       "ciphertext": base64.b64encode(sealed).decode(), "tx_id": b.next_tx(),
                       "created_at": now_text()}
                b.inbox.setdefault(recipient, []).append(msg)
                b.lock.notify_all()
                return self.send(200, msg)
            if what == "sent":
                out = []
                for m in b.sent:
                    m = dict(m)
                    peer = b.peers.get(m["recipient_tenant_id"])
                    if peer:
                        try:
                            m["opened_b64"] = base64.b64encode(
                                open_sealed(peer["x"], base64.b64decode(m["ciphertext"]))).decode()
                        except Exception as e:  # noqa: BLE001 - reported to the test
                            m["open_error"] = str(e)
                    out.append(m)
                return self.send(200, out)
            if what == "history":
                b.history[req["tenant_id"]] = req.get("keys", [])
                return self.send(204)
            if what == "script":
                b.scripts[(req.get("method", "*"), req["path"])] = list(req.get("responses", []))
                return self.send(204)
            if what == "directory":
                b.directory = {r.get("id", ""): r for r in req.get("rows", [])}
                return self.send(204)
            if what == "trust":
                pub = Ed25519PublicKey.from_public_bytes(bytes.fromhex(req["public_key_hex"]))
                b.register(req["tenant_id"], pem_of(pub), req.get("encryption_key", ""))
                return self.send(204)
            if what == "missed":
                b.missed[req["tenant_id"]] = req.get("summary")
                return self.send(204)
        return self.send(404, {"error": "no such control"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"listening on {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
