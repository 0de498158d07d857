#!/usr/bin/python3
"""A loopback HTTP server for an update source that fails when told to.

  source_server.py ROOT STATE [LOG]

Serves the files below ROOT at /files/<path> on a free port of 127.0.0.1
and prints "PORT <n>" once it accepts. The file STATE (read before each
answer; missing or anything else: serve) says how it behaves:
  503      every request is answered 503
  404      every request is answered 404
  hold     requests wait (STATE + ".held" is made) until the state changes
  hold-debs  the same for the package files (".deb") alone
  hold-icons  the same for the products' icons (".png") alone
  stopped  the port refuses connections; open connections are dropped
Back to serving, it listens on the same port again. With LOG, the path of
every request is appended to that file as it comes, a line each.
"""
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, STATE = sys.argv[1], sys.argv[2]
LOG = sys.argv[3] if len(sys.argv) > 3 else ""
LOG_LOCK = threading.Lock()


def state():
    try:
        with open(STATE) as f:
            return f.read().strip()
    except OSError:
        return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, data):
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if LOG:
            with LOG_LOCK, open(LOG, "a") as log:
                log.write(path + "\n")
        now = state()
        if now == "hold-debs" and not path.endswith(".deb"):
            now = ""
        if now == "hold-icons" and not path.endswith(".png"):
            now = ""
        if now in ("hold", "hold-debs", "hold-icons"):
            held = now
            with open(STATE + ".held", "w"):
                pass
            while now == held:
                time.sleep(0.1)
                now = state()
        if now == "stopped":
            self.close_connection = True
            return
        if now in ("503", "404"):
            self.answer(int(now), ("status %s\n" % now).encode())
            return
        file = os.path.join(ROOT, urllib.parse.unquote(path[len("/files/"):])) if path.startswith("/files/") else ""
        if not file or not os.path.isfile(file):
            self.answer(404, b"not found\n")
            return
        with open(file, "rb") as f:
            self.answer(200, f.read())


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client gone midway is part of the tests


def main():
    port = 0
    while True:
        server = Server(("127.0.0.1", port), Handler)
        if port == 0:
            port = server.server_address[1]
            print("PORT %d" % port, flush=True)
        serving = threading.Thread(target=server.serve_forever, daemon=True)
        serving.start()
        while state() != "stopped":
            time.sleep(0.1)
        server.shutdown()
        server.server_close()
        while state() == "stopped":
            time.sleep(0.1)


main()
