"""The community schema catalog of the fake broker.

Broker endpoints:
  POST /catalog/schemas/ingest  signed; from the publisher tenant only (else 403;
                                401 on a bad signature; 503 while unavailable):
                                the payload becomes a new catalog entry, its
                                type_definitions as compact JSON text, signed by
                                the notary key over the entry's canonical form
  GET  /catalog/schemas/delta   ?since_tx=N&limit=M: {schemas, count, since_tx},
                                the entries after N in the order they were made

Control paths:
  POST catalog/publisher   {tenant_id}: the one tenant whose ingests are accepted
  POST catalog/unavailable {on}: ingests answer 503 while on
  POST catalog/entry       {tx_id?, catalog_id, revision, name, description,
                           type_definitions (text), withdrawn, sign?}: adds an
                           entry as given, signed unless sign is false
  POST catalog/alter       {catalog_id, revision, set: {...}}: changes an entry
                           after it was signed
  POST catalog/notary      replaces the notary key
  GET  catalog/entries     every entry, in order
"""

import base64
import json

fb = None


def setup(module):
    global fb
    fb = module


def reset(broker):
    broker.catalog = {"entries": [], "publisher": None, "unavailable": False}


def canonical(entry):
    return "{}|{}|{}|{}|{}|{}".format(entry["catalog_id"], entry["revision"], entry["name"], entry["description"],
                                      entry["type_definitions"], "1" if entry["withdrawn"] else "0").encode()


def make_entry(broker, fields, tx_id=None, sign=True):
    entry = {
        "tx_id": tx_id if tx_id is not None else broker.next_tx(),
        "catalog_id": fields.get("catalog_id", ""),
        "revision": int(fields.get("revision", 0)),
        "name": fields.get("name", ""),
        "description": fields.get("description", ""),
        "type_definitions": fields.get("type_definitions", ""),
        "withdrawn": bool(fields.get("withdrawn", False)),
        "signature": "",
        "created_at": fb.now_text(),
    }
    if sign:
        entry["signature"] = base64.b64encode(broker.notary.sign(canonical(entry))).decode()
    broker.catalog["entries"].append(entry)
    return entry


def routes(handler, broker, path, query):
    if handler.command == "POST" and path == "/catalog/schemas/ingest":
        if broker.catalog["unavailable"]:
            handler.body()
            handler.record(None)
            return handler.send(503, {"error": "catalog unavailable"}) or True
        tenant, err = handler.verify()
        handler.record(err is None)
        if err:
            return handler.send(401, {"error": err}) or True
        if tenant != broker.catalog["publisher"]:
            return handler.send(403, {"error": "not the catalog publisher"}) or True
        req = handler.json_body()
        if not isinstance(req, dict) or not isinstance(req.get("type_definitions"), dict):
            return handler.send(400, {"error": "bad payload"}) or True
        fields = dict(req, type_definitions=json.dumps(req["type_definitions"], separators=(",", ":")))
        entry = make_entry(broker, fields)
        return handler.send(201, {"tx_id": entry["tx_id"]}) or True
    if handler.command == "GET" and path == "/catalog/schemas/delta":
        handler.record(None)
        since = int(query.get("since_tx", ["0"])[0])
        limit = int(query.get("limit", ["100"])[0])
        page = [e for e in broker.catalog["entries"] if e["tx_id"] > since][:limit]
        return handler.send(200, {"schemas": page, "count": len(page), "since_tx": since}) or True
    return False


def control(handler, broker, what, req):
    cat = broker.catalog
    if what == "catalog/publisher":
        cat["publisher"] = req.get("tenant_id")
        return handler.send(204) or True
    if what == "catalog/unavailable":
        cat["unavailable"] = bool(req.get("on", True))
        return handler.send(204) or True
    if what == "catalog/entry":
        entry = make_entry(broker, req, req.get("tx_id"), req.get("sign", True))
        return handler.send(200, entry) or True
    if what == "catalog/alter":
        for e in cat["entries"]:
            if e["catalog_id"] == req.get("catalog_id") and e["revision"] == req.get("revision"):
                e.update(req.get("set", {}))
                return handler.send(200, e) or True
        return handler.send(404, {"error": "no such entry"}) or True
    if what == "catalog/notary":
        broker.notary = fb.Ed25519PrivateKey.generate()
        return handler.send(204) or True
    if what == "catalog/entries":
        return handler.send(200, cat["entries"]) or True
    return False
