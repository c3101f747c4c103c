#!/usr/bin/env python3
"""A stand-in for the code host's REST API, for the tests of rule CI.

Host paths (every request is recorded with its headers and body):
  GET /repos/<o>/<r>/contents/<path>?ref=<branch>   200 {"sha"} of the file, 404 without one
  PUT /repos/<o>/<r>/contents/<path>                {message, content (Base64), branch, sha?}:
                                                     creates or replaces the file; a sha that is
                                                     not the file's current one (or one sent for a
                                                     missing file, or none for an existing file)
                                                     answers 409; 201 {"commit": {"sha"}}
  GET /repos/<o>/<r>/commits/<sha>/check-runs       {"total_count", "check_runs"}: the runs the
                                                     commit's script gives, as they stand now
  GET /repos/<o>/<r>/check-runs/<id>/annotations    the run's annotations
  GET /<o>/<r>/commit/<sha>                          the commit's web page (a plain 200)

Check runs change over time: a scripted run is "queued" until start_ms after
the commit, "in_progress" until done_ms, then "completed" with its
conclusion (a run without done_ms never completes).

Control API (under /_control/):
  GET  health      200 once serving
  GET  requests    the host requests received, in order: {method, path, query, headers, body}
  GET  files       the files: {"<o>/<r>@<branch>:<path>": {"sha", "content"}}
  POST reset       forgets files, commits, scripts, forced answers and requests
  POST runs        {match?, runs: [{name, conclusion, start_ms?, done_ms?, title?, summary?,
                   annotations?: [...]}]}: the script of every later commit whose content
                   contains match (the default script without it)
  POST force       {op: contents_get|put|check_runs, answers: [{status, body?, headers?}]}:
                   the next requests of that operation answer these instead, in order
  POST file        {owner, repo, branch, path, content}: a file that exists already

Run: fakecodehost.py --port N.
"""

import argparse
import base64
import hashlib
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
    STATE.update({"files": {}, "commits": {}, "scripts": [], "default": [], "force": {}, "requests": [],
                  "runs": {}, "next_run": 1000, "seq": 0})


reset()

CONTENTS = re.compile(r"^/repos/([^/]+)/([^/]+)/contents/(.+)$")
CHECK_RUNS = re.compile(r"^/repos/([^/]+)/([^/]+)/commits/([^/]+)/check-runs$")
ANNOTATIONS = re.compile(r"^/repos/([^/]+)/([^/]+)/check-runs/(\d+)/annotations$")
WEB_COMMIT = re.compile(r"^/([^/_][^/]*)/([^/]+)/commit/([^/]+)$")


def digest(text):
    return hashlib.sha1(text.encode()).hexdigest()


def run_view(commit, run, now):
    age_ms = (now - commit["at"]) * 1000.0
    status = "queued"
    if age_ms >= run.get("start_ms", 0):
        status = "in_progress"
    done = run.get("done_ms")
    if done is not None and age_ms >= done:
        status = "completed"
    view = {
        "id": run["id"],
        "name": run["name"],
        "status": status,
        "conclusion": run.get("conclusion") if status == "completed" else None,
        "html_url": "https://host.invalid/runs/%d" % run["id"],
        "details_url": "https://host.invalid/details/%d" % run["id"],
        "started_at": "2026-01-01T00:00:00Z",
        "completed_at": run.get("completed_at", "2026-01-01T00:01:00Z") if status == "completed" else None,
        "output": {"title": run.get("title", run["name"]), "summary": run.get("summary", ""), "text": "",
                   "annotations_count": len(run.get("annotations", []))},
    }
    return view


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=None, headers=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def forced(self, op):
        queue = STATE["force"].get(op) or []
        if not queue:
            return False
        a = queue.pop(0)
        body = a.get("body", {"message": "forced"})
        self.answer(a["status"], body if not isinstance(body, str) else body.encode(), a.get("headers"))
        return True

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def route(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        body = self.read_body()
        if path.startswith("/_control/"):
            return self.control(method, path[len("/_control/"):], body)
        with LOCK:
            STATE["seq"] += 1
            STATE["requests"].append({"method": method, "path": path, "query": parsed.query,
                                      "headers": {k: v for k, v in self.headers.items()}, "body": body})
            self.host(method, path, urllib.parse.parse_qs(parsed.query), body)

    def host(self, method, path, query, body):
        m = CONTENTS.match(path)
        if m:
            owner, repo, fpath = m.group(1), m.group(2), urllib.parse.unquote(m.group(3))
            if method == "GET":
                if self.forced("contents_get"):
                    return
                branch = (query.get("ref") or ["main"])[0]
                f = STATE["files"].get("%s/%s@%s:%s" % (owner, repo, branch, fpath))
                if not f:
                    return self.answer(404, {"message": "Not Found"})
                return self.answer(200, {"sha": f["sha"], "path": fpath})
            if method == "PUT":
                if self.forced("put"):
                    return
                try:
                    req = json.loads(body)
                except ValueError:
                    return self.answer(400, {"message": "bad json"})
                branch = req.get("branch") or "main"
                key = "%s/%s@%s:%s" % (owner, repo, branch, fpath)
                cur = STATE["files"].get(key)
                if (cur is None and req.get("sha")) or (cur is not None and req.get("sha") != cur["sha"]):
                    return self.answer(409, {"message": "%s does not match" % fpath})
                content = base64.b64decode(req.get("content", "")).decode(errors="replace")
                blob = digest("blob:" + key + content + str(STATE["seq"]))
                STATE["files"][key] = {"sha": blob, "content": content}
                commit = digest("commit:" + key + str(STATE["seq"]))
                script = STATE["default"]
                for s in STATE["scripts"]:
                    if s["match"] in content:
                        script = s["runs"]
                        break
                runs = []
                for r in script:
                    run = dict(r)
                    run["id"] = STATE["next_run"]
                    STATE["next_run"] += 1
                    STATE["runs"][run["id"]] = run
                    runs.append(run)
                STATE["commits"][commit] = {"at": time.time(), "runs": runs, "message": req.get("message", "")}
                return self.answer(201, {"content": {"sha": blob}, "commit": {"sha": commit}})
        m = CHECK_RUNS.match(path)
        if m and method == "GET":
            if self.forced("check_runs"):
                return
            c = STATE["commits"].get(urllib.parse.unquote(m.group(3)))
            if c is None:
                return self.answer(404, {"message": "No commit"})
            now = time.time()
            views = [run_view(c, r, now) for r in c["runs"]]
            return self.answer(200, {"total_count": len(views), "check_runs": views})
        m = ANNOTATIONS.match(path)
        if m and method == "GET":
            run = STATE["runs"].get(int(m.group(3)))
            if run is None:
                return self.answer(404, {"message": "No run"})
            return self.answer(200, run.get("annotations", []))
        if WEB_COMMIT.match(path) and method == "GET":
            return self.answer(200, b"{}")
        return self.answer(404, {"message": "Not Found"})

    def control(self, method, what, body):
        req = json.loads(body) if body else {}
        with LOCK:
            if what == "health":
                return self.answer(200, {"ok": True})
            if what == "requests":
                return self.answer(200, STATE["requests"])
            if what == "files":
                return self.answer(200, STATE["files"])
            if what == "reset":
                reset()
                return self.answer(200, {})
            if what == "runs":
                if req.get("match"):
                    STATE["scripts"].insert(0, {"match": req["match"], "runs": req.get("runs", [])})
                else:
                    STATE["default"] = req.get("runs", [])
                return self.answer(200, {})
            if what == "force":
                STATE["force"].setdefault(req["op"], []).extend(req.get("answers", []))
                return self.answer(200, {})
            if what == "file":
                key = "%s/%s@%s:%s" % (req["owner"], req["repo"], req.get("branch", "main"), req["path"])
                STATE["files"][key] = {"sha": digest("seed:" + key), "content": req.get("content", "")}
                return self.answer(200, {"sha": STATE["files"][key]["sha"]})
        return self.answer(404, {"message": "unknown control"})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    a = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    print("listening on %d" % a.port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
