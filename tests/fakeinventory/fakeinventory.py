#!/usr/bin/env python3
"""Stand-ins for the inventory and vulnerability sources, for the tests.

One HTTP server on a loopback port answers, under their own prefixes:
  /nessus/...   a Nessus server: GET scans/<id>, scans/<id>/hosts/<h>,
                scans/<id>/hosts/<h>/plugins/<p>; POST scans/<id>/export,
                GET scans/<id>/export/<file>/status and .../download.
                Every request needs X-ApiKeys "accessKey=<a>; secretKey=<s>"
                (401 otherwise).
  /entra/<tenant>/oauth2/v2.0/token   the Entra token endpoint (a form POST
                with the client credentials grant)
  /graph/v1.0/deviceManagement/...   Microsoft Graph, pages of `page_size`
                records with @odata.nextLink; needs the issued bearer token
  /nvd/api      the NVD CVE API 2.0: pages by startIndex/resultsPerPage, the
                apiKey header; status overrides (403/429)
  /nvd/feed.json.gz   the modified feed as a real gzip file (also /nvd/feed.json)
  /cisa/kev.json      the KEV catalog
Each request is recorded with its time (monotonic seconds), method, path,
query, headers of interest and body.

Control API (under /_control/): GET health, GET requests, POST reset,
POST nessus {keys: [a, s], scans: {id: {...}}, export: {...}},
POST intune {client_id, client_secret, tenant, devices, apps, app_devices, page_size,
             error?, fail_apps?},
POST nvd {vulnerabilities, page_size?, total?, status?, key?},
POST feed {document?, status?, raw?}, POST cisa {catalog?, status?}.

Run: fakeinventory.py --port N.
"""

import argparse
import gzip
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {}


def reset():
    STATE.clear()
    STATE.update({"requests": [], "nessus": {"keys": ["ak", "sk"], "scans": {}, "export": {"mode": "refuse"}},
                  "intune": {}, "nvd": {"vulnerabilities": []}, "feed": {"document": {"vulnerabilities": []}},
                  "cisa": {"catalog": {"catalogVersion": "2024.01.01", "vulnerabilities": []}}, "polls": 0})


reset()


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

    def jreply(self, status, obj):
        self.reply(status, json.dumps(obj))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        if url.path.startswith("/_control/"):
            return self.control(url.path[len("/_control/"):], body)
        with LOCK:
            STATE["requests"].append({"time": time.monotonic(), "method": method, "path": url.path,
                                      "query": url.query, "body": body,
                                      "headers": {k: self.headers.get(k) for k in
                                                  ("X-ApiKeys", "apiKey", "Authorization", "Content-Type",
                                                   "Accept") if self.headers.get(k) is not None}})
        parts = [p for p in url.path.split("/") if p]
        if parts[:1] == ["nessus"]:
            return self.nessus(method, parts[1:])
        if parts[:1] == ["entra"]:
            return self.entra(parts[1:], body)
        if parts[:2] == ["graph", "v1.0"]:
            return self.graph(url, parts[2:])
        if url.path == "/nvd/api":
            return self.nvd(url)
        if url.path in ("/nvd/feed.json.gz", "/nvd/feed.json"):
            return self.feed(url.path.endswith(".gz"))
        if url.path == "/cisa/kev.json":
            c = STATE["cisa"]
            if c.get("status", 200) != 200:
                return self.reply(c["status"], "unavailable", "text/plain")
            if "raw" in c:
                return self.reply(200, c["raw"], "text/plain")
            return self.jreply(200, c["catalog"])
        self.jreply(404, {"error": "not found"})

    # ---- Nessus

    def nessus(self, method, parts):
        st = STATE["nessus"]
        want = "accessKey=%s; secretKey=%s" % tuple(st["keys"])
        if self.headers.get("X-ApiKeys") != want:
            return self.jreply(401, {"error": "Invalid Credentials"})
        if len(parts) < 2 or parts[0] != "scans":
            return self.jreply(404, {"error": "not found"})
        scan = st["scans"].get(parts[1])
        if scan is None:
            return self.jreply(404, {"error": "The requested file was not found."})
        rest = parts[2:]
        if not rest:
            return self.jreply(200, {"info": scan["info"],
                                     "hosts": [{"host_id": h["host_id"], "hostname": h["hostname"]}
                                               for h in scan["hosts"]]})
        if rest[0] == "hosts" and len(rest) == 2:
            h = next((h for h in scan["hosts"] if str(h["host_id"]) == rest[1]), None)
            if h is None or "info" not in h:
                return self.jreply(404, {"error": "Host not found"})
            if "raw" in h:
                return self.reply(200, h["raw"])
            return self.jreply(200, {"info": h["info"], "vulnerabilities": h["vulnerabilities"]})
        if rest[0] == "hosts" and len(rest) == 4 and rest[2] == "plugins":
            p = scan.get("plugins", {}).get(rest[1] + "/" + rest[3])
            if p is None:
                return self.jreply(404, {"error": "Plugin not found"})
            return self.jreply(200, p)
        ex = st["export"]
        if rest == ["export"] and method == "POST":
            if ex.get("mode") == "refuse":
                return self.jreply(403, {"error": "API is not available"})
            st["polls"] = 0
            return self.jreply(200, {"file": 77, "token": "t"})
        if len(rest) == 3 and rest[0] == "export" and rest[2] == "status":
            st["polls"] = st.get("polls", 0) + 1
            ready = ex.get("mode") == "ready" and st["polls"] > ex.get("ready_after", 0)
            return self.jreply(200, {"status": "ready" if ready else "loading"})
        if len(rest) == 3 and rest[0] == "export" and rest[2] == "download":
            return self.reply(200, ex.get("file", ""), "application/octet-stream")
        self.jreply(404, {"error": "not found"})

    # ---- Entra and Graph

    def entra(self, parts, body):
        it = STATE["intune"]
        form = dict(urllib.parse.parse_qsl(body))
        if it.get("error"):
            return self.jreply(400, {"error": it["error"], "error_description": it.get("error_description", "")})
        if (parts[:1] != [it.get("tenant")] or form.get("client_id") != it.get("client_id")
                or form.get("client_secret") != it.get("client_secret")
                or form.get("grant_type") != "client_credentials"):
            return self.jreply(401, {"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret."})
        return self.jreply(200, {"access_token": "graph-token-1", "expires_in": 3600, "token_type": "Bearer"})

    def graph(self, url, parts):
        it = STATE["intune"]
        if self.headers.get("Authorization") != "Bearer graph-token-1":
            return self.jreply(401, {"error": {"code": "InvalidAuthenticationToken"}})
        path = "/".join(parts)
        if path == "deviceManagement/managedDevices":
            records = it.get("devices", [])
        elif path == "deviceManagement/detectedApps":
            if it.get("fail_apps"):
                return self.jreply(500, {"error": {"code": "InternalError"}})
            records = it.get("apps", [])
        elif len(parts) == 4 and parts[:2] == ["deviceManagement", "detectedApps"] and parts[3] == "managedDevices":
            app = urllib.parse.unquote(parts[2])
            if app in it.get("fail_app_devices", []):
                return self.jreply(404, {"error": {"code": "ResourceNotFound"}})
            records = [{"id": d} for d in it.get("app_devices", {}).get(app, [])]
        else:
            return self.jreply(404, {"error": {"code": "ResourceNotFound"}})
        size = it.get("page_size", 100)
        q = dict(urllib.parse.parse_qsl(url.query))
        skip = int(q.get("$skip", "0"))
        page = {"value": records[skip:skip + size]}
        if skip + size < len(records):
            page["@odata.nextLink"] = "http://%s%s?$skip=%d" % (self.headers.get("Host"), url.path, skip + size)
        self.jreply(200, page)

    # ---- NVD and CISA

    def nvd(self, url):
        c = STATE["nvd"]
        if c.get("status", 200) != 200:
            return self.jreply(c["status"], {"message": "no"})
        q = dict(urllib.parse.parse_qsl(url.query))
        vulns = c["vulnerabilities"]
        if "cveId" in q:
            found = [v for v in vulns if v["cve"]["id"].upper() == q["cveId"]]
            return self.jreply(200, {"resultsPerPage": len(found), "startIndex": 0, "totalResults": len(found),
                                     "vulnerabilities": found})
        start = int(q.get("startIndex", "0"))
        size = min(int(q.get("resultsPerPage", "2000")), c.get("page_size", 2000))
        page = vulns[start:start + size]
        self.jreply(200, {"resultsPerPage": size, "startIndex": start, "totalResults": c.get("total", len(vulns)),
                          "format": "NVD_CVE", "version": "2.0", "vulnerabilities": page})

    def feed(self, gz):
        c = STATE["feed"]
        if c.get("status", 200) != 200:
            return self.reply(c["status"], "gone", "text/plain")
        if "raw" in c:
            data = c["raw"].encode("latin-1")
        else:
            data = json.dumps(c["document"]).encode()
            if gz:
                data = gzip.compress(data)
        self.reply(200, data, "application/gzip" if gz else "application/json")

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
        if what in ("nessus", "intune", "nvd", "feed", "cisa"):
            with LOCK:
                if what == "nessus":
                    STATE["nessus"].update(req)
                else:
                    STATE[what] = req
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
