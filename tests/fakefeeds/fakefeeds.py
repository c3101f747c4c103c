#!/usr/bin/env python3
"""Stand-ins for the outside intelligence feeds, for the tests.

One HTTP server on a loopback port answers all five services under their own
prefixes, and checks each request as the pollers must send it:
  POST /threatfox/api/v1/              application/json, {"query":"get_iocs","days":1}
  GET  /urlhaus/v1/urls/recent/        no body
  POST /mb/api/v1/                     application/x-www-form-urlencoded, query=get_recent&selector=time
  GET  /otx/api/v1/pulses/subscribed   ?modified_since=YYYY-MM-DDTHH:MM:SS&limit=50, X-OTX-API-KEY
  GET  /taxii/<root>/collections/<id>/objects/   Accept application/taxii+json;version=2.1,
                                       query keys added_after and next only, in that order
A request that breaks a rule is answered all the same; the breach is listed
under "problems" of its record.

Control API (under /_control/):
  GET  health      200 once serving
  GET  requests    every feed request received, in order
  POST reset       forgets answers, settings and requests
  POST set         {service, status?, body?, pad?, key?, delay_ms?}: the answer of a
                   service (threatfox, urlhaus, mb, otx); pad adds that many bytes
                   inside the JSON body; key: the Auth-Key (X-OTX-API-KEY for otx)
                   without which the service answers 401 (403 for otx); delay_ms:
                   the answer comes that much later
  POST taxii       {objects, page_size?, always_more?, authorization?, status?}:
                   the collection; pages of page_size objects with more/next;
                   always_more answers more with a cursor on every page

Run: fakefeeds.py --port N. Prints "listening on PORT" once it serves.
"""

import argparse
import json
import re
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {}


def reset():
    STATE.clear()
    STATE.update({"answers": {}, "requests": [], "taxii": {"objects": [], "page_size": 100}})


reset()

TIME_NO_ZONE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
TIME_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
TAXII_PATH = re.compile(r"^/taxii/(.*)/collections/([^/]+)/objects/$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_control/"):
            with LOCK:
                return self.control(url.path[len("/_control/"):], body)
        with LOCK:
            rec = {"method": method, "path": url.path, "query": url.query, "body": body,
                   "headers": {k.lower(): v for k, v in self.headers.items()}, "problems": []}
            STATE["requests"].append(rec)
            delay = STATE["answers"].get(url.path.split("/")[1], {}).get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000)  # outside the lock: the control API stays open
        with LOCK:
            for name, fn in (("/threatfox/", self.threatfox), ("/urlhaus/", self.urlhaus), ("/mb/", self.mb),
                             ("/otx/", self.otx), ("/taxii/", self.taxii)):
                if url.path.startswith(name):
                    rec["service"] = name.strip("/")
                    return fn(rec, url)
            self.reply(404, '{"error":"no such service"}')

    # ---- checks and answers

    def check(self, rec, ok, what):
        if not ok:
            rec["problems"].append(what)

    def canned(self, rec, service, key_header, refusal):
        a = STATE["answers"].get(service, {})
        key = a.get("key")
        if key is not None and rec["headers"].get(key_header) != key:
            return self.reply(refusal, '{"error":"refused"}')
        body = a.get("body", "{}")
        if a.get("pad"):
            obj = json.loads(body)
            obj["pad"] = "x" * int(a["pad"])
            body = json.dumps(obj)
        self.reply(int(a.get("status", 200)), body)

    def threatfox(self, rec, url):
        self.check(rec, rec["method"] == "POST" and url.path == "/threatfox/api/v1/", "method or path")
        self.check(rec, rec["headers"].get("content-type") == "application/json", "content type")
        self.check(rec, rec["body"] == '{"query":"get_iocs","days":1}', "body")
        self.canned(rec, "threatfox", "auth-key", 401)

    def urlhaus(self, rec, url):
        self.check(rec, rec["method"] == "GET" and url.path == "/urlhaus/v1/urls/recent/", "method or path")
        self.check(rec, rec["body"] == "", "body")
        self.canned(rec, "urlhaus", "auth-key", 401)

    def mb(self, rec, url):
        self.check(rec, rec["method"] == "POST" and url.path == "/mb/api/v1/", "method or path")
        self.check(rec, rec["headers"].get("content-type") == "application/x-www-form-urlencoded", "content type")
        self.check(rec, rec["body"] == "query=get_recent&selector=time", "body")
        self.canned(rec, "mb", "auth-key", 401)

    def otx(self, rec, url):
        self.check(rec, rec["method"] == "GET" and url.path == "/otx/api/v1/pulses/subscribed", "method or path")
        q = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        self.check(rec, [k for k, _ in q] == ["modified_since", "limit"], "query keys")
        self.check(rec, dict(q).get("limit") == "50", "limit")
        self.check(rec, bool(TIME_NO_ZONE.match(dict(q).get("modified_since", ""))), "modified_since form")
        self.check(rec, "x-otx-api-key" in rec["headers"], "key header")
        self.canned(rec, "otx", "x-otx-api-key", 403)

    def taxii(self, rec, url):
        t = STATE["taxii"]
        m = TAXII_PATH.match(url.path)
        self.check(rec, rec["method"] == "GET" and m is not None, "method or path")
        self.check(rec, rec["headers"].get("accept") == "application/taxii+json;version=2.1", "accept")
        q = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        keys = [k for k, _ in q]
        self.check(rec, keys == sorted(keys) and set(keys) <= {"added_after", "next"}, "query keys")
        if "added_after" in dict(q):
            self.check(rec, bool(TIME_UTC.match(dict(q)["added_after"])), "added_after form")
        if t.get("authorization") is not None and rec["headers"].get("authorization") != t["authorization"]:
            return self.reply(401, '{"title":"unauthorized"}', "application/taxii+json;version=2.1")
        if t.get("status"):
            status = int(t["status"])
            if 300 <= status < 400:  # a redirect to the collection's own address
                self.send_response(status)
                self.send_header("Location", url.path)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            return self.reply(status, '{"title":"failure"}', "application/taxii+json;version=2.1")
        start = int(dict(q).get("next", "0") or 0)
        size = int(t.get("page_size", 100))
        objs = t["objects"][start:start + size]
        more = start + size < len(t["objects"])
        env = {"more": more, "objects": objs}
        if t.get("always_more"):
            env["more"], env["next"] = True, str(start + size)
        elif more:
            env["next"] = str(start + size)
        self.reply(200, json.dumps(env), "application/taxii+json;version=2.1")

    # ---- control

    def control(self, what, body):
        req = json.loads(body) if body else {}
        if what == "health":
            return self.reply(200, "{}")
        if what == "requests":
            return self.reply(200, json.dumps(STATE["requests"]))
        if what == "reset":
            reset()
            return self.reply(200, "{}")
        if what == "set":
            STATE["answers"][req["service"]] = req
            return self.reply(200, "{}")
        if what == "taxii":
            STATE["taxii"] = req
            return self.reply(200, "{}")
        self.reply(404, '{"error":"no such control"}')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("listening on %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
