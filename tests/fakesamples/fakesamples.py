#!/usr/bin/env python3
"""Stand-ins for the outside sample repositories, for the tests.

One HTTP server on a loopback port answers both, and checks each request as
the pulls must send it:
  POST /mb/api/v1/                         application/x-www-form-urlencoded,
                                           query=get_file&sha256_hash=<hash> in that order, Auth-Key
  GET  /triage/api/v0/search?limit=1&query=<kind>:<hash>   Authorization: Bearer <key>
  GET  /triage/api/v0/samples/<id>/sample  Authorization: Bearer <key>
A request that breaks a rule is answered all the same; the breach is listed
under "problems" of its record.

Control API (under /_control/):
  GET  health     200 once serving
  GET  requests   every repository request received, in order
  POST reset      forgets samples, keys and requests
  POST key        {service: "mb"|"triage", key}: the key without which the
                  service answers 401 (MalwareBazaar: a JSON refusal)
  POST sample     {service, hash, path?, status?, body?}: the answer for a hash,
                  the bytes of the file at `path` (or `body`, a text); for
                  MalwareBazaar a hash without a sample answers
                  {"query_status": "file_not_found"}

Run: fakesamples.py --port N.
"""

import argparse
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {}


def reset():
    STATE.clear()
    STATE.update({"samples": {"mb": {}, "triage": {}}, "keys": {}, "requests": []})


reset()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, service, problems, **extra):
        with LOCK:
            STATE["requests"].append(dict(service=service, method=self.command, path=self.path,
                                          problems=problems, **extra))

    def sample_answer(self, service, hash_):
        with LOCK:
            s = STATE["samples"][service].get(hash_)
        if s is None:
            return None
        if s.get("path"):
            with open(s["path"], "rb") as f:
                data = f.read()
        else:
            data = s.get("body", "").encode()
        return s.get("status", 200), data

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_control/health":
            return self.answer(200, "{}")
        if url.path == "/_control/requests":
            with LOCK:
                return self.answer(200, json.dumps(STATE["requests"]))
        if url.path.startswith("/triage/api/v0/"):
            return self.triage(url)
        self.answer(404, "{}")

    def triage(self, url):
        problems = []
        with LOCK:
            key = STATE["keys"].get("triage")
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            problems.append("Authorization is not a bearer token")
        refused = key is not None and auth != "Bearer " + key
        if url.path == "/triage/api/v0/search":
            q = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            if [k for k, _ in q] != ["limit", "query"] or dict(q).get("limit") != "1":
                problems.append("search query is not limit=1&query=...")
            query = dict(q).get("query", "")
            kind, _, hash_ = query.partition(":")
            want = {32: "md5", 40: "sha1"}.get(len(hash_), "sha256")
            if kind != want:
                problems.append("query kind %r for a hash of %d characters" % (kind, len(hash_)))
            self.record("triage", problems, query=query)
            if refused:
                return self.answer(401, '{"error":"UNAUTHORIZED"}')
            with LOCK:
                known = hash_ in STATE["samples"]["triage"]
            data = [{"id": "id-" + hash_}] if known else []
            return self.answer(200, json.dumps({"data": data}))
        prefix, suffix = "/triage/api/v0/samples/", "/sample"
        if url.path.startswith(prefix) and url.path.endswith(suffix):
            sid = urllib.parse.unquote(url.path[len(prefix):-len(suffix)])
            self.record("triage", problems, sample=sid)
            if refused:
                return self.answer(401, '{"error":"UNAUTHORIZED"}')
            got = self.sample_answer("triage", sid[3:] if sid.startswith("id-") else sid)
            if got is None:
                return self.answer(404, '{"error":"NOT_FOUND"}')
            return self.answer(got[0], got[1], "application/octet-stream")
        self.answer(404, "{}")

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        raw = self.body()
        if url.path.startswith("/_control/"):
            what = url.path[len("/_control/"):]
            c = json.loads(raw or b"{}")
            with LOCK:
                if what == "reset":
                    reset()
                elif what == "key":
                    STATE["keys"][c["service"]] = c["key"]
                elif what == "sample":
                    STATE["samples"][c["service"]][c["hash"]] = c
            return self.answer(200, "{}")
        if url.path == "/mb/api/v1/":
            problems = []
            if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                problems.append("Content-Type is %r" % self.headers.get("Content-Type"))
            form = urllib.parse.parse_qsl(raw.decode(), keep_blank_values=True)
            if [k for k, _ in form] != ["query", "sha256_hash"] or dict(form).get("query") != "get_file":
                problems.append("form is not query=get_file&sha256_hash=...")
            hash_ = dict(form).get("sha256_hash", "")
            self.record("mb", problems, hash=hash_)
            with LOCK:
                key = STATE["keys"].get("mb")
            if key is not None and self.headers.get("Auth-Key") != key:
                return self.answer(401, '{"query_status":"unknown_auth_key"}')
            got = self.sample_answer("mb", hash_)
            if got is None:
                return self.answer(200, '{"query_status":"file_not_found"}')
            return self.answer(got[0], got[1], "application/zip")
        self.answer(404, "{}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    args = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("listening on %d" % args.port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
