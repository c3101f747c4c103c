"""The broker's TLP:WHITE indicator feed, for the fake broker.

Broker paths:
  GET /tlp-white/delta?since_tx=N&limit=M   {indicators, count, since_tx}: the loaded
                                            indicators whose tx_id is above N, in the
                                            order loaded, at most M; recorded
  GET /pki/broker                           the notary key, as the broker serves it;
                                            counted (not recorded)

Control paths (under /_control/):
  POST tlpwhite/indicators  {indicators: [...]}: appends indicators to the feed. Each
                            is {tx_id, id, kind, value, source, tags, context} and is
                            signed by the notary key over "id|kind|value|source|tags|context",
                            unless it says "sign": false (no signature), "forge": true
                            (signed by another key) or gives its own "signature"
  POST tlpwhite/notary      the notary key is replaced by a new one
  GET  tlpwhite/stats       {notary_fetches, delta_requests}
"""

import base64

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

fb = None
FIELDS = ("id", "kind", "value", "source", "tags", "context")


def setup(module):
    global fb
    fb = module


def reset(broker):
    broker.tlp_indicators = []
    broker.tlp_notary_fetches = 0
    broker.tlp_delta_requests = 0


def signed_text(ind):
    return "|".join(str(ind.get(k, "")) for k in FIELDS).encode()


def stored(broker, given):
    ind = {"tx_id": int(given.get("tx_id", 0))}
    for k in FIELDS:
        ind[k] = given.get(k, "")
    if "signature" in given:
        sig = given["signature"]
    elif given.get("sign", True) is False:
        sig = ""
    else:
        key = Ed25519PrivateKey.generate() if given.get("forge") else broker.notary
        sig = base64.b64encode(key.sign(signed_text(ind))).decode()
    if sig:
        ind["signature"] = sig
    ind["created_at"] = given.get("created_at", "2026-01-01T00:00:00Z")
    return ind


def routes(handler, broker, path, query):
    if handler.command != "GET":
        return False
    if path == "/pki/broker":
        # Counted, then answered (and recorded) by the broker itself.
        broker.tlp_notary_fetches += 1
        return False
    if path == "/tlp-white/delta":
        handler.record(None)
        broker.tlp_delta_requests += 1
        try:
            since = int(query.get("since_tx", ["0"])[0])
            limit = int(query.get("limit", ["100"])[0])
        except ValueError:
            handler.send(400, {"error": "since_tx and limit must be integers"})
            return True
        out = [i for i in broker.tlp_indicators if i["tx_id"] > since][:max(limit, 0)]
        handler.send(200, {"indicators": out, "count": len(out), "since_tx": since})
        return True
    return False


def control(handler, broker, what, req):
    if what == "tlpwhite/indicators":
        broker.tlp_indicators.extend(stored(broker, given) for given in req.get("indicators", []))
        handler.send(200, {"loaded": len(broker.tlp_indicators)})
        return True
    if what == "tlpwhite/notary":
        broker.notary = Ed25519PrivateKey.generate()
        handler.send(204)
        return True
    if what == "tlpwhite/stats":
        handler.send(200, {"notary_fetches": broker.tlp_notary_fetches,
                           "delta_requests": broker.tlp_delta_requests})
        return True
    return False
