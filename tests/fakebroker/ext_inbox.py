"""The receiving side's control paths: peers that send signed consortium
events, envelopes changed after sealing, and a peer's signing-key rotation.

Control API (under /_control/):
  POST inbox/signed   {tenant_id, recipient_tenant_id, consortium_id, type, payload,
                       event_id?, sender_id?, timestamp?, named_recipient?, old_key?}: an event
                      signed by the peer's key (with old_key, the one its last rotation retired;
                      sender_id defaults to the peer), sealed to the recipient and listed in its
                      inbox under envelope_sender? (default the peer), the envelope naming
                      named_recipient? (default the recipient); answers {message, signed}
                      (the signed event as JSON text)
  POST inbox/oversized {recipient_tenant_id, tenant_id, bytes}: lists an envelope whose
                      ciphertext is `bytes` long
  POST inbox/backdate {tenant_id}: the peer's active keys became active at 2026-01-01
  POST inbox/revoke   {tenant_id}: an emergency revocation of the peer's signing key: its
                      history entry ends now (in whole seconds) without a statement; the
                      directory still names the key
  POST inbox/reshare  {tenant_id, recipient_tenant_id, consortium_id, since_seq}: a reshare
                      request signed by the peer, sealed and listed
  POST inbox/seal     {tenant_id, recipient_tenant_id, consortium_id?, payload, sign?, envelope_sender?}:
                      a JSON payload from the peer, sealed and listed under envelope_sender? (default
                      the peer); with sign, first given signed_at and the peer's signature as a peer
                      message (the signature over PEER_MESSAGE_CONTEXT and the object without
                      `signature` in the signed-bytes form: keys sorted, compact, HTML-safe)
  POST inbox/tamper   {recipient_tenant_id, message_id, copy?}: flips one byte in the middle of
                      a listed envelope's ciphertext; with copy, lists a changed copy (same id)
                      after the others and leaves the original as it is
  POST inbox/clear    {tenant_id}: empties the tenant's inbox listing
  POST inbox/rotate   {tenant_id}: rotates the peer's signing key: a transition statement
                      signed by the old key, recorded in the key history and directory as a
                      rotation; answers the key_rotation payload
"""

import base64
import datetime
import json
import uuid

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

fb = None


def setup(module):
    global fb
    fb = module


def encode(value, sort_keys=False):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=sort_keys)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                    ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def whole_seconds():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


PEER_MESSAGE_CONTEXT = "nqdb peer message v1\n"


def signed_peer_message(peer_key, payload):
    body = {k: v for k, v in payload.items() if k != "signature"}
    body["signed_at"] = whole_seconds()
    text = PEER_MESSAGE_CONTEXT + encode(body, sort_keys=True)
    body["signature"] = base64.b64encode(peer_key.sign(text.encode())).decode()
    return body


def list_message(broker, recipient, sender, consortium, payload, named_recipient=None):
    key = bytes.fromhex(broker.pki[recipient]["encryption_key"])
    sealed = fb.seal(key, payload)
    msg = {"id": str(uuid.uuid4()), "sender_tenant_id": sender,
           "recipient_tenant_id": named_recipient or recipient,
           "consortium_id": consortium, "ciphertext": base64.b64encode(sealed).decode(),
           "tx_id": broker.next_tx(), "created_at": fb.now_text()}
    broker.inbox.setdefault(recipient, []).append(msg)
    broker.lock.notify_all()
    return msg


def signed_event(peer_key, req):
    event = {"version": 1, "type": req["type"], "event_id": req.get("event_id") or str(uuid.uuid4()),
             "consortium_id": req["consortium_id"], "sender_id": req.get("sender_id") or req["tenant_id"],
             "nonce": base64.b64encode(uuid.uuid4().bytes).decode(),
             "timestamp": req.get("timestamp") or whole_seconds(), "payload": req.get("payload")}
    text = encode(event)
    signature = base64.b64encode(peer_key.sign(text.encode())).decode()
    public = base64.b64encode(fb.raw_of(peer_key.public_key())).decode()
    return '{"event":' + text + ',"signature":' + json.dumps(signature) + ',"sender_public_key":' + \
        json.dumps(public) + '}'


def control(handler, broker, what, req):
    if what == "inbox/signed":
        peer = broker.peers[req["tenant_id"]]
        text = signed_event(peer["old_ed"] if req.get("old_key") else peer["ed"], req)
        sender = req.get("envelope_sender") or req["tenant_id"]
        msg = list_message(broker, req["recipient_tenant_id"], sender, req["consortium_id"], text.encode(),
                           req.get("named_recipient"))
        handler.send(200, {"message": msg, "signed": text})
        return True
    if what == "inbox/reshare":
        peer = broker.peers[req["tenant_id"]]
        body = {"type": "consortium_reshare_request", "consortium_id": req["consortium_id"],
                "since_seq": req["since_seq"], "requested_by": req["tenant_id"], "requested_at": whole_seconds(),
                "nonce": base64.b64encode(uuid.uuid4().bytes).decode(), "signature": "", "sender_public_key": ""}
        body["signature"] = base64.b64encode(peer["ed"].sign(encode(body).encode())).decode()
        body["sender_public_key"] = base64.b64encode(fb.raw_of(peer["ed"].public_key())).decode()
        msg = list_message(broker, req["recipient_tenant_id"], req["tenant_id"], req["consortium_id"],
                           encode(body).encode())
        handler.send(200, msg)
        return True
    if what == "inbox/seal":
        payload = req["payload"]
        if req.get("sign"):
            payload = signed_peer_message(broker.peers[req["tenant_id"]]["ed"], payload)
        sender = req.get("envelope_sender") or req["tenant_id"]
        msg = list_message(broker, req["recipient_tenant_id"], sender, req.get("consortium_id", ""),
                           json.dumps(payload).encode())
        handler.send(200, msg)
        return True
    if what == "inbox/tamper":
        box = broker.inbox.get(req["recipient_tenant_id"], [])
        for i, m in enumerate(box):
            if m["id"] != req["message_id"]:
                continue
            raw = bytearray(base64.b64decode(m["ciphertext"]))
            raw[len(raw) // 2] ^= 0x01
            changed = dict(m, ciphertext=base64.b64encode(bytes(raw)).decode())
            if req.get("copy"):
                box.append(changed)
            else:
                box[i] = changed
            broker.lock.notify_all()
            handler.send(200, changed)
            return True
        handler.send(404, {"error": "no such message"})
        return True
    if what == "inbox/oversized":
        recipient = req["recipient_tenant_id"]
        msg = {"id": str(uuid.uuid4()), "sender_tenant_id": req["tenant_id"], "recipient_tenant_id": recipient,
               "consortium_id": "", "ciphertext": "A" * req["bytes"], "tx_id": broker.next_tx(),
               "created_at": fb.now_text()}
        broker.inbox.setdefault(recipient, []).append(msg)
        broker.lock.notify_all()
        handler.send(200, {"id": msg["id"]})
        return True
    if what == "inbox/backdate":
        for k in broker.history.get(req["tenant_id"], []):
            k["active_from"] = "2026-01-01T00:00:00Z" if not k["revoked_at"] else k["active_from"]
        handler.send(204)
        return True
    if what == "inbox/revoke":
        current = fb.pem_of(broker.peers[req["tenant_id"]]["ed"].public_key())
        for k in broker.history.get(req["tenant_id"], []):
            if k["key_type"] == "signing" and k["public_key"] == current and not k["revoked_at"]:
                k["revoked_at"] = whole_seconds()
        handler.send(204)
        return True
    if what == "inbox/clear":
        broker.inbox[req["tenant_id"]] = []
        handler.send(204)
        return True
    if what == "inbox/rotate":
        tenant = req["tenant_id"]
        peer = broker.peers[tenant]
        old_pem = fb.pem_of(peer["ed"].public_key())
        new_key = Ed25519PrivateKey.generate()
        new_pem = fb.pem_of(new_key.public_key())
        issued = whole_seconds()
        canonical = encode({"issued_at": issued, "key_type": "signing", "new_public_key": new_pem,
                            "old_public_key": old_pem, "tenant_id": tenant})
        signature = base64.b64encode(peer["ed"].sign(canonical.encode())).decode()
        handler.rotate(tenant, {"key_type": "signing", "old_public_key": old_pem, "new_public_key": new_pem,
                                "issued_at": issued, "transition_signature": signature,
                                "transition_payload": canonical})
        peer["old_ed"], peer["ed"] = peer["ed"], new_key
        handler.send(200, {"key_type": "signing", "old_public_key": old_pem, "new_public_key": new_pem,
                           "issued_at": issued, "transition_canonical": canonical,
                           "transition_signature": signature})
        return True
    return False
