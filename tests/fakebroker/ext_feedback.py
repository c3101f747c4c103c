"""The broker's feedback list, as collecting installations read it.

Broker path:
  GET /feedback?since=N&limit=M   signed; {"items": [...]}, the items whose id is
                                  above N in id order, at most M of them
Control paths:
  POST feedback                   {items: [{id, sender_tenant_id, sender_public_url,
                                  payload, created_at?}]}: adds items to the list
"""

fb = None


def setup(module):
    global fb
    fb = module


def reset(broker):
    broker.feedback_items = []


def routes(handler, broker, path, query):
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
    if what != "feedback":
        return False
    for item in req.get("items", []):
        item = dict(item)
        item.setdefault("created_at", fb.now_text())
        broker.feedback_items.append(item)
    handler.send(204)
    return True
