#!/usr/bin/env python3
"""Attacks on a real nqdb on loopback; it must keep answering /livez throughout
and keep its resident memory bounded.

  python3 tests/attack/attack.py path/to/nqdb

1. JSON bodies nested 150,000 levels deep posted to the token exchange and the
   sign-in route: answered 400, the process lives on.
2. Fifty connections each announce a 60 MiB body and send up to all but its
   last byte: refused before the body is held; resident memory stays small.
3. Many idle connections (IDLE_CONNECTIONS, default 20,000): the server keeps
   answering health checks on new connections while they are open.
Exit status 0 when every check holds; the failures are printed otherwise.
"""
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

NQDB = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/src/cmd/nqdb")
IDLE = int(os.environ.get("IDLE_CONNECTIONS", "20000"))
RSS_LIMIT_MB = int(os.environ.get("RSS_LIMIT_MB", "400"))
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def request(port, raw, timeout=5.0):
    """Sends raw bytes on a new connection; returns what came back (b'' on failure)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(raw)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data:
                    head, _, body = data.partition(b"\r\n\r\n")
                    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
                    if m and len(body) >= int(m.group(1)):
                        break
            return data
    except OSError:
        return b""


def status(reply):
    m = re.match(rb"HTTP/1\.1 (\d+)", reply)
    return int(m.group(1)) if m else 0


def livez(port, timeout=5.0):
    return status(request(port, b"GET /livez HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout)) == 200


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def stop(proc, log, work):
    """Ends the server, prints the end of its log after a failure, removes its directory."""
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
    log.close()
    if failures:
        print(open(os.path.join(work, "out.log")).read()[-3000:])
    shutil.rmtree(work, ignore_errors=True)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    idle = min(IDLE, hard - 512)
    port = free_port()
    work = tempfile.mkdtemp(prefix="nq-attack.")
    log = open(os.path.join(work, "out.log"), "w")
    proc = subprocess.Popen([NQDB, "serve", "--port", str(port), "--metrics-port", "0"], cwd=work,
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        for _ in range(300):
            if livez(port, 1.0):
                break
            time.sleep(0.1)
        check(livez(port), "nqdb answers /livez after start")

        # 1. Deep JSON.
        deep = b'{"a":' + b"[" * 150000 + b"]" * 150000 + b',"b":1}'
        token = request(port, b"POST /api/v1/auth/token/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(deep) + deep)
        check(status(token) == 400, f"deep JSON to the token exchange answered 400 (got {status(token)})")
        version = request(port, b"GET /api/v1/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        csrf = re.search(rb"(?i)set-cookie:\s*([^=;\s]*csrf[^=;\s]*)=([^;\r\n]+)", version)
        cookie = (csrf.group(1) + b"=" + csrf.group(2)) if csrf else b""
        login = request(port, b"POST /api/v1/login/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Cookie: " + cookie + b"\r\nX-CSRF-Token: " + (csrf.group(2) if csrf else b"") +
                        b"\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(deep) + deep)
        check(status(login) == 400, f"deep JSON to sign-in answered 400 (got {status(login)})")
        check(proc.poll() is None and livez(port), "nqdb lives and answers /livez after deep JSON")

        # 2. Fifty announced 60 MiB bodies, sent up to all but the last byte.
        size = 60 << 20
        chunk = b"x" * (1 << 20)
        peak = [0]
        live_during = [True]

        def big_body():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(b"POST /api/v1/login/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              b"Content-Length: %d\r\n\r\n" % size)
                    sent = 0
                    while sent < size - 1:
                        n = min(len(chunk), size - 1 - sent)
                        s.sendall(chunk[:n])
                        sent += n
            except OSError:
                pass  # refused and closed: what should happen

        threads = [threading.Thread(target=big_body) for _ in range(50)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak[0] = max(peak[0], rss_mb(proc.pid))
            live_during[0] = live_during[0] and livez(port)
            time.sleep(0.2)
        for t in threads:
            t.join()
        check(live_during[0], "/livez answered while 60 MiB bodies were announced")
        check(peak[0] < RSS_LIMIT_MB, f"resident memory during the large bodies {peak[0]} MiB < {RSS_LIMIT_MB} MiB")

        # 3. Idle connections.
        socks = []
        opened = 0
        live_while_idle = True
        for i in range(idle):
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                socks.append(s)
                opened += 1
            except OSError:
                break
            if i % 5000 == 4999:
                live_while_idle = live_while_idle and livez(port)
        time.sleep(1.0)
        ok_checks = sum(livez(port) for _ in range(10))
        check(live_while_idle and ok_checks == 10,
              f"/livez answered with {opened} idle connections open ({ok_checks}/10 at the end)")
        check(rss_mb(proc.pid) < RSS_LIMIT_MB, f"resident memory with idle connections {rss_mb(proc.pid)} MiB")
        for s in socks:
            s.close()
        time.sleep(0.5)
        check(proc.poll() is None and livez(port), "nqdb answers /livez after the idle connections")
    finally:
        stop(proc, log, work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
