"""Key rotations at the fake broker: POST /pki/rotate is accepted only when
the transition statement it carries names the request's members and verifies
under the key that must sign it (the retired signing key for a signing
rotation, the tenant's registered signing key for an encryption rotation).
A refused statement answers 400 and changes nothing. The rotation is then
recorded as the broker's own handler does (key directory and history).

Control:
  GET rotations                 every accepted rotation request body, in order
"""

import base64
import json

fb = None
ACCEPTED = []


def setup(module):
    global fb
    fb = module


def reset(broker):
    ACCEPTED.clear()


def statement_holds(broker, tenant, req):
    try:
        canonical = req["transition_payload"]
        stmt = json.loads(canonical)
        for k in ("issued_at", "key_type", "new_public_key", "old_public_key", "tenant_id"):
            if stmt.get(k) != req.get(k):
                return False
        if stmt["tenant_id"] != tenant:
            return False
        if req["key_type"] == "signing":
            signer = req["old_public_key"]
        elif req["key_type"] == "encryption":
            signer = broker.pki[tenant]["public_key"]
        else:
            return False
        fb.ed25519_from_pem(signer).verify(base64.b64decode(req["transition_signature"], validate=True),
                                           canonical.encode())
        return True
    except Exception:
        return False


def routes(handler, broker, path, query):
    if handler.command != "POST" or path != "/pki/rotate":
        return False
    tenant, err = handler.verify()
    handler.record(err is None)
    if err:
        handler.send(401, {"error": err})
        return True
    req = handler.json_body() or {}
    if not statement_holds(broker, tenant, req):
        handler.send(400, {"error": "transition statement does not verify"})
        return True
    ACCEPTED.append(req)
    handler.rotate(tenant, req)
    handler.send(200, {"status": "rotated"})
    return True


def control(handler, broker, what, req):
    if what == "rotations":
        handler.send(200, list(ACCEPTED))
        return True
    return False
