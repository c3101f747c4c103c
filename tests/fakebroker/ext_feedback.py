"""The broker's feedback list, as collecting installations read it, and the
reports that local installations forward.

Broker paths:
  GET /feedback?since=N&limit=M   signed; {"items": [...]}, the items whose id is
                                  above N in id order, at most M of them
  POST /feedback                  signed over the exact body; {payload,
                                  sender_public_url}: a forwarded report, kept
                                  (and listed like the items) when it verifies
Control paths:
  POST feedback                   {items: [{id, sender_tenant_id, sender_public_url,
                                  payload, created_at?}]}: adds items to the list
  POST feedback-hold              {hold: bool}: forwarded reports wait (after they
                                  are checked and recorded) until released
  GET  feedback-received          the forwarded reports kept: {tenant, body}
"""

import threading

fb = None


def setup(module):
    global fb
    fb = module


def reset(broker):
    broker.feedback_items = []
    broker.feedback_received = []
    broker.feedback_gate = threading.Event()
    broker.feedback_gate.set()


def forwarded(handler, broker):
    tenant, err = handler.verify()
    handler.record(err is None)
    if err:
        handler.send(401, {"error": err})
        return
    broker.feedback_received.append({"tenant": tenant, "body": handler.body().decode()})
    # The wait gives the broker's lock up, so the control API stays answerable.
    broker.lock.wait_for(lambda: broker.feedback_gate.is_set(), timeout=120)
    handler.send(201, {"status": "received"})


def routes(handler, broker, path, query):
    if path == "/feedback" and handler.command == "POST":
        forwarded(handler, broker)
        return True
    if path != "/feedback" or handler.command != "GET":
        return False
    _, err = handler.verify()
    handler.record(err is None)
    if err:
        handler.send(401, {"error": err})
        return True
    try:
        since = int(query.get("since", ["0"])[0])
        limit = int(query.get("limit", ["100"])[0])
    except ValueError:
        handler.send(400, {"error": "bad since or limit"})
        return True
    items = sorted((i for i in broker.feedback_items if i["id"] > since), key=lambda i: i["id"])
    handler.send(200, {"items": items[:limit]})
    return True


def control(handler, broker, what, req):
    if what == "feedback-hold":
        if req.get("hold"):
            broker.feedback_gate.clear()
        else:
            broker.feedback_gate.set()
            broker.lock.notify_all()
        handler.send(204)
        return True
    if what == "feedback-received":
        handler.send(200, broker.feedback_received)
        return True
    if what != "feedback":
        return False
    for item in req.get("items", []):
        item = dict(item)
        item.setdefault("created_at", fb.now_text())
        broker.feedback_items.append(item)
    handler.send(204)
    return True
