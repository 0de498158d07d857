#!/usr/bin/env python3
"""The browser of the web server tests.

  client.py request URL METHOD [COOKIE] [BODY] [TLS_MAX]
      (a BODY of "@" and a file name is that file's content) prints the status, the headers ("name: value", names in lower case)
      and, after a blank line, the body; "error: ..." when no answer came.
  client.py slow HOST PORT TLS
      opens a connection that sends half a header and then nothing; prints
      how many seconds passed until the server closed it.
  client.py crowd HOST PORT TLS COUNT
      opens COUNT idle connections and prints, for the last one, whether the
      server closed it at once ("closed") or kept it ("open").
"""
import http.client
import socket
import ssl
import sys
import time
import warnings

# The old protocol versions are asked for on purpose.
warnings.simplefilter("ignore")


def context(tls_max=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if tls_max:
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = getattr(ssl.TLSVersion, tls_max)
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    return ctx


def request(url, method, cookie="", body="", tls_max=""):
    scheme, rest = url.split("://", 1)
    hostport, _, path = rest.partition("/")
    host, _, port = hostport.partition(":")
    if scheme == "https":
        conn = http.client.HTTPSConnection(host, int(port), timeout=20, context=context(tls_max or None))
    else:
        conn = http.client.HTTPConnection(host, int(port), timeout=20)
    if body.startswith("@"):
        with open(body[1:]) as f:
            body = f.read()
    headers = {}
    if cookie:
        headers["Cookie"] = cookie
    if method == "POST":
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    try:
        conn.request(method, "/" + path, body=body.encode() if method == "POST" else None, headers=headers)
        answer = conn.getresponse()
        text = answer.read().decode("utf-8", "replace")
    except Exception as e:  # what the test checks is that no answer came
        print("error: %s" % type(e).__name__)
        return
    print(answer.status)
    for name, value in answer.getheaders():
        print("%s: %s" % (name.lower(), value))
    print()
    sys.stdout.write(text)


def connect(host, port, tls):
    raw = socket.create_connection((host, int(port)), timeout=60)
    if tls == "1":
        return context().wrap_socket(raw)
    return raw


def slow(host, port, tls):
    conn = connect(host, port, tls)
    start = time.monotonic()
    conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    try:
        while conn.recv(1024):
            pass
    except (OSError, ssl.SSLError):
        pass
    print("%.1f" % (time.monotonic() - start))


def crowd(host, port, tls, count):
    conns = []
    for _ in range(int(count) - 1):
        conns.append(connect(host, port, tls))
    time.sleep(0.5)
    # Well within the time the server gives a request.
    raw = socket.create_connection((host, int(port)), timeout=1.5)
    try:
        if tls == "1":
            raw = context().wrap_socket(raw)
            raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        data = raw.recv(1)
        print("closed" if not data else "open")
    except socket.timeout:
        print("open")
    except (OSError, ssl.SSLError):
        print("closed")


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "request":
        request(*sys.argv[2:])
    elif what == "slow":
        slow(*sys.argv[2:])
    elif what == "crowd":
        crowd(*sys.argv[2:])
