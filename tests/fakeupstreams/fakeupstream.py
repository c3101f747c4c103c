#!/usr/bin/env python3
"""Stand-ins for the outside services the proxies and issue filing reach.

A real HTTP server on a loopback port, in one of three kinds (--kind):
  forgejo      POST /api/v1/repos/<owner>/<repo>/issues: 201 {number, html_url, title}
  analytics    GET /js/<name>: a script (Cache-Control, Content-Type), 404 for
               other names; POST /api/event: 202 "ok"
  marketplace  every method and path: 200 with the request echoed as JSON
               {method, path, query, headers, body, body_bytes}

Control API (under /_control/):
  GET  health                200 once serving
  GET  requests              every request received, in order: {method, path,
                             query, headers: [[name, value], ...], body, body_bytes}
  POST respond               {method?, path, status, body?, size?, headers?: [[k, v]] or {k: v},
                             gzip?, chunked?, hold?, cut?}: how to answer a path
                             (size: a body of that many "a"; hold: wait until
                             released, or until the client gives up; cut: the
                             head and half the body, then the connection closes)
  POST release               lets every held request go on
  POST reset                 forgets answers and requests, releases held ones

Run: fakeupstream.py --kind K --port N. Prints "listening on PORT".
"""

import argparse
import gzip
import json
import re
import socket
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT = b"(function(){window.plausible=window.plausible||function(){};})();\n"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.gate = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.requests = []
            self.answers = {}
            self.issues = 0
        self.gate.set()
        self.gate = threading.Event()


STATE = State()
KIND = "marketplace"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, data=b"", headers=(), content_type="application/json", chunked=False, cut=False):
        self.send_response(status)
        names = {k.lower() for k, _ in headers}
        if "content-type" not in names and content_type:
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if cut:
                self.wfile.write(b"%x\r\n%s" % (len(data), data[:len(data) // 2]))
                return self.hang_up()
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
        elif cut:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.hang_up()
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

    def hang_up(self):
        self.wfile.flush()
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def dispatch(self):
        parts = urllib.parse.urlsplit(self.path)
        body = self.body()
        if parts.path.startswith("/_control/"):
            return self.control(parts.path[len("/_control/"):], body)
        entry = {"method": self.command, "path": parts.path, "query": parts.query,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode(errors="replace"),
                 "body_bytes": len(body)}
        with STATE.lock:
            STATE.requests.append(entry)
            answer = STATE.answers.get((self.command, parts.path)) or STATE.answers.get(("*", parts.path))
            gate = STATE.gate
        if answer:
            if answer.get("hold"):
                gate.wait(120)
            data = b"a" * answer["size"] if "size" in answer else answer.get("body", "").encode()
            given = answer.get("headers", [])
            headers = list(given.items()) if isinstance(given, dict) else [tuple(h) for h in given]
            if answer.get("gzip"):
                data = gzip.compress(data)
                headers.append(("Content-Encoding", "gzip"))
            return self.reply(answer.get("status", 200), data, headers, chunked=answer.get("chunked", False),
                              cut=answer.get("cut", False),
                              content_type="" if any(k.lower() == "content-type" for k, _ in headers)
                              else "text/plain; charset=utf-8")
        return self.default(parts, entry, body)

    def default(self, parts, entry, body):
        if KIND == "forgejo":
            m = re.fullmatch(r"/api/v1/repos/([^/]+)/([^/]+)/issues", parts.path)
            if self.command != "POST" or not m:
                return self.reply(404, b'{"message":"not found"}')
            try:
                req = json.loads(body or b"{}")
            except ValueError:
                return self.reply(422, b'{"message":"bad json"}')
            with STATE.lock:
                STATE.issues += 1
                n = STATE.issues
            base = "http://%s:%d" % self.server.server_address[:2]
            out = {"number": n, "html_url": "%s/%s/%s/issues/%d" % (base, m.group(1), m.group(2), n),
                   "title": req.get("title", "")}
            return self.reply(201, json.dumps(out).encode())
        if KIND == "analytics":
            if self.command == "GET" and parts.path == "/js/script.js":
                return self.reply(200, SCRIPT, [("Cache-Control", "public, max-age=86400")],
                                  content_type="application/javascript")
            if self.command == "POST" and parts.path == "/api/event":
                return self.reply(202, b"ok", content_type="text/plain")
            return self.reply(404, b"Not found", content_type="text/plain")
        echo = {k: entry[k] for k in ("method", "path", "query", "headers", "body", "body_bytes")}
        return self.reply(200, json.dumps(echo).encode(), [("Cache-Control", "no-store"), ("X-Market", "central")])

    def control(self, what, body):
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            return self.reply(400, b'{"error":"bad json"}')
        if what == "health":
            return self.reply(200, b"{}")
        if what == "requests":
            with STATE.lock:
                return self.reply(200, json.dumps(STATE.requests).encode())
        if what == "respond":
            with STATE.lock:
                STATE.answers[(req.get("method", "*"), req["path"])] = req
            return self.reply(204)
        if what == "release":
            with STATE.lock:
                STATE.gate.set()
                STATE.gate = threading.Event()
            return self.reply(204)
        if what == "reset":
            STATE.reset()
            return self.reply(204)
        return self.reply(404, b'{"error":"unknown control path"}')


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up on a held answer: nothing to report.
        pass


def main():
    global KIND
    ap = argparse.ArgumentParser()
    ap.add_argument("--kind", choices=["forgejo", "analytics", "marketplace"], default="marketplace")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    KIND = args.kind
    server = Server(("127.0.0.1", args.port), Handler)
    print("listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
