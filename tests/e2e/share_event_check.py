# Checks a signed consortium event as a peer installation received it: the
# event re-encoded here (compact JSON, keys in the order received, the three
# HTML characters and the two line separators escaped), its signature verified
# with the embedded key, and that key the one of the installation's seed.
# Usage: share_event_check.py SEED_HEX EVENT_FILE
import base64
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def encode(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                    ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode()


seed = bytes.fromhex(sys.argv[1])
with open(sys.argv[2], "rb") as f:
    signed = json.loads(f.read())
if list(signed.keys())[:3] != ["event", "signature", "sender_public_key"]:
    sys.exit("unexpected keys %r" % list(signed.keys()))
event = signed["event"]
if list(event.keys()) != ["version", "type", "event_id", "consortium_id", "sender_id", "nonce", "timestamp",
                          "payload"]:
    sys.exit("unexpected event keys %r" % list(event.keys()))
public = base64.b64decode(signed["sender_public_key"], validate=True)
own = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(serialization.Encoding.Raw,
                                                                           serialization.PublicFormat.Raw)
if public != own:
    sys.exit("embedded key is not the installation's")
Ed25519PublicKey.from_public_bytes(public).verify(base64.b64decode(signed["signature"], validate=True),
                                                  encode(event))
print("ok")
