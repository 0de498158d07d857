#!/usr/bin/python3
"""A man in the middle for the tests, on loopback.

  mitm_proxy.py CONFIG

CONFIG is a JSON file:
  {"upstream": "http://127.0.0.1:N",      where the real source is served
   "cert": PATH, "key": PATH,             present: speak TLS with this
                                          (the attacker's own) certificate
   "rewrite": {"suffix": [[old, new], ...]},  bodies of paths ending so
   "serve": {"suffix": "text"},           paths answered without asking
   "serve_dir": [[prefix, DIR], ...],     paths below prefix answered from
                                          the files of DIR where it has one
   "missing": ["suffix", ...],            paths answered "404 Not Found"
   "reset": ["suffix", ...]}              paths whose connection is reset
                                          before any answer

Every other request is passed to the upstream server unchanged (TLS to
it is not checked: the attacker does not care). CONFIG is read again for
every request: a test changes the attack between runs by replacing it. Binds a free port on
127.0.0.1 and prints "PORT <n>" once it accepts; "/__mitm" answers the
paths it changed or made up, one a line.
"""
import json
import os
import socket
import ssl
import struct
import sys
import threading
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG = json.load(open(sys.argv[1]))


def current():
    with open(sys.argv[1]) as f:
        return json.load(f)


TOUCHED = []
LOCK = threading.Lock()
UPSTREAM_TLS = ssl.create_default_context()
UPSTREAM_TLS.check_hostname = False
UPSTREAM_TLS.verify_mode = ssl.CERT_NONE


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, data):
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def note(self):
        with LOCK:
            TOUCHED.append(self.path)

    def do_GET(self):
        config = current()
        if self.path == "/__mitm":
            with LOCK:
                self.answer(200, "".join(p + "\n" for p in TOUCHED).encode())
            return
        for suffix in config.get("reset", []):
            if self.path.endswith(suffix):
                self.note()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                os.close(self.connection.detach())
                self.close_connection = True
                return
        for suffix in config.get("missing", []):
            if self.path.endswith(suffix):
                self.note()
                self.answer(404, b"")
                return
        for prefix, directory in config.get("serve_dir", []):
            rest = self.path[len(prefix):] if self.path.startswith(prefix) else None
            path = os.path.join(directory, rest) if rest else None
            if path and ".." not in rest.split("/") and os.path.isfile(path):
                self.note()
                with open(path, "rb") as f:
                    self.answer(200, f.read())
                return
        for suffix, text in config.get("serve", {}).items():
            if self.path.endswith(suffix):
                self.note()
                self.answer(200, text.encode())
                return
        try:
            with urllib.request.urlopen(config["upstream"] + self.path, context=UPSTREAM_TLS) as r:
                code, data = r.status, r.read()
        except urllib.error.HTTPError as e:
            code, data = e.code, e.read()
        for suffix, pairs in config.get("rewrite", {}).items():
            if self.path.endswith(suffix) and code == 200:
                for old, new in pairs:
                    data = data.replace(old.encode(), new.encode())
                self.note()
        self.answer(code, data)

    do_HEAD = do_GET


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if "cert" in CONFIG:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(CONFIG["cert"], CONFIG["key"])
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
