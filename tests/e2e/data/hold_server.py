#!/usr/bin/python3
"""A loopback HTTP server that holds one download half-way.

  hold_server.py ROOT SUFFIX GATE

Serves the files below ROOT at /files/<path>. A file whose path ends with
SUFFIX is sent half, then the server waits until the file GATE exists (at
most ten minutes) before it sends the rest. Prints "PORT <n>" once it
accepts; every path asked for is appended to GATE + ".log".
"""
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, SUFFIX, GATE = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        with open(GATE + ".log", "a") as log:
            log.write(path + "\n")
        file = os.path.join(ROOT, urllib.parse.unquote(path[len("/files/"):])) if path.startswith("/files/") else ""
        if not file or not os.path.isfile(file):
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if path.endswith(SUFFIX):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            with open(GATE + ".held", "w"):
                pass
            for _ in range(6000):
                if os.path.exists(GATE):
                    break
                time.sleep(0.1)
            try:
                self.wfile.write(data[len(data) // 2:])
            except OSError:
                self.close_connection = True
            return
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
