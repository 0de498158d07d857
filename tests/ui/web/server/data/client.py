#!/usr/bin/env python3
"""The browser of the web server tests.

  client.py request URL METHOD [COOKIE] [BODY] [TLS_MAX] [NAME=VALUE...]
      (a BODY of "@" and a file name is that file's content) prints the
      status, the headers ("name: value", names in lower case) and, after a
      blank line, the body; "error: ..." when no answer came. COOKIE is sent
      as it is ("name=value"). The options: token=T (the X-Session-Token
      header), page=P (the X-Page-Ticket header), origin=O (the Origin
      header; a POST sends the URL's own origin unless one is given, "none"
      sends none), site=S (Sec-Fetch-Site), type=T (Content-Type; a POST
      sends a form's type unless one is given, "none" sends none), host=H
      (the Host header), source=ADDRESS (the address the connection comes
      from), patience=SECONDS (how long it waits for the answer; 60 unless
      given).
  client.py serve
      answers requests one after another: each comes on the standard input
      as the number of its arguments (those of "request") on a line, then
      each argument as its length in bytes on a line and its bytes; what
      "request" prints goes to the standard output as its length in bytes
      on a line and its bytes. Ends when the input ends.
  client.py slow HOST PORT TLS FILE
      opens a connection that sends half a header and then nothing; writes
      "sent" to FILE once it has sent it, then "closed SECONDS" with the
      seconds that passed until the server closed it.
  client.py crowd HOST PORT TLS COUNT
      opens COUNT idle connections and prints, for the last one, whether the
      server closed it at once ("closed") or kept it ("open").
  client.py squat SOURCES HOST PORT COUNT FILE
      holds COUNT silent connections from each of the SOURCES (addresses
      separated by commas), opening a new one for each the server closes,
      until killed; writes the number of connections it has opened so far
      to FILE after each round.
  client.py hog SOURCE HOST PORT TLS COUNT FILE [SECONDS]
      holds COUNT slow connections from SOURCE: each sends the start of a
      request, then a byte every SECONDS (half a second unless given), and
      is opened again when the server closes it, until killed; writes the
      number of connections it has opened so far to FILE ("-": a line to
      the standard output each time).
  client.py blurt URL COUNT FORM SOURCE
      sends COUNT logins with the form body from SOURCE, one after another,
      each connection closed as soon as its request is written; prints
      "sent".
  client.py guess URL COUNT FORM [SOURCE]
      sends COUNT logins with the form body, six at a time (fewer than the
      connections the server lets one network hold); prints each status.
  client.py flit URL SOURCES FORM THREADS FILE
      sends logins with the form body from the SOURCES (addresses
      separated by commas) in turn, THREADS at a time, each connection
      closed as soon as its request is written, until killed; writes the
      number of logins sent so far to FILE a few times a second.
"""
import contextlib
import http.client
import io
import os
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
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


def connection(url, tls_max=None, source=None, timeout=60):
    parts = urllib.parse.urlsplit(url)
    bind = (source, 0) if source else None
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout,
                                           context=context(tls_max or None), source_address=bind)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout, source_address=bind)
    return conn, parts


def request(url, method, cookie="", body="", tls_max="", *options):
    opts = dict(option.split("=", 1) for option in options)
    conn, parts = connection(url, tls_max, opts.get("source"), int(opts.get("patience", "60")))
    path = parts.path + ("?" + parts.query if parts.query else "")
    if body.startswith("@"):
        with open(body[1:]) as f:
            body = f.read()
    headers = {}
    if cookie:
        headers["Cookie"] = cookie
    if "token" in opts:
        headers["X-Session-Token"] = opts["token"]
    if "site" in opts:
        headers["Sec-Fetch-Site"] = opts["site"]
    if "page" in opts:
        headers["X-Page-Ticket"] = opts["page"]
    origin = opts.get("origin", "%s://%s" % (parts.scheme, parts.netloc) if method == "POST" else "none")
    if origin != "none":
        headers["Origin"] = origin
    kind = opts.get("type", "application/x-www-form-urlencoded" if method == "POST" else "none")
    if kind != "none":
        headers["Content-Type"] = kind
    try:
        exchange(conn, method, path, body, headers, opts)
    finally:
        conn.close()


def exchange(conn, method, path, body, headers, opts):
    try:
        if "host" in opts:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", opts["host"])
            data = body.encode() if method == "POST" else b""
            for name, value in headers.items():
                conn.putheader(name, value)
            if method == "POST":
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data if data else None)
        else:
            conn.request(method, path, body=body.encode() if method == "POST" else None, headers=headers)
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


def serve():
    source = sys.stdin.buffer
    while True:
        line = source.readline()
        if not line:
            return
        args = []
        for _ in range(int(line)):
            size = int(source.readline())
            args.append(source.read(size).decode("utf-8", "surrogateescape"))
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            try:
                request(*args)
            except Exception:
                traceback.print_exc()
        data = printed.getvalue().encode("utf-8", "surrogateescape")
        sys.stdout.buffer.write(b"%d\n" % len(data) + data)
        sys.stdout.buffer.flush()


def connect(host, port, tls, source=None):
    raw = socket.create_connection((host, int(port)), timeout=120, source_address=(source, 0) if source else None)
    if tls == "1":
        return context().wrap_socket(raw)
    return raw


def slow(host, port, tls, status):
    conn = connect(host, port, tls)
    start = time.monotonic()
    conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    with open(status, "a") as f:
        f.write("sent\n")
    try:
        while conn.recv(1024):
            pass
    except (OSError, ssl.SSLError):
        pass
    with open(status, "a") as f:
        f.write("closed %.1f\n" % (time.monotonic() - start))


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


def hold_open(sources, count, status, open_one):
    """Holds `count` connections from every source, each opened by
    open_one(source) and opened again once the server closes it, until
    killed; the connections opened are counted in `status`."""
    held = []
    opened = 0
    wanted = [source for source in sources.split(",") for _ in range(int(count))]
    while True:
        alive = []
        for source, s in held:
            try:
                s.setblocking(False)
                if s.recv(1) == b"":
                    s.close()
                    continue
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            except OSError:
                s.close()
                continue
            alive.append((source, s))
        held = alive
        missing = list(wanted)
        for source, _ in held:
            missing.remove(source)
        for source in missing:
            try:
                held.append((source, open_one(source)))
                opened += 1
            except (OSError, http.client.HTTPException):
                break
        with open(status + ".new", "w") as f:
            f.write("%d\n" % opened)
        os.replace(status + ".new", status)
        time.sleep(0.05)


def squat(sources, host, port, count, status, first=""):
    def open_one(source):
        s = socket.create_connection((host, int(port)), timeout=5, source_address=(source, 0))
        if first:
            s.sendall(bytes.fromhex(first))
        return s
    hold_open(sources, count, status, open_one)


def vouched(sources, host, port, count, status):
    """Like squat over TLS, each connection first served a public page (the
    script) and then held open."""
    named = "[%s]" % host if ":" in host else host

    def open_one(source):
        conn = http.client.HTTPSConnection(host, int(port), context=context(), timeout=5,
                                           source_address=(source, 0))
        try:
            conn.request("GET", "/app.js", headers={"Host": "%s:%s" % (named, port)})
            conn.getresponse().read()
        except BaseException:
            conn.close()
            raise
        s, conn.sock = conn.sock, None
        return s
    hold_open(sources, count, status, open_one)


def hog(source, host, port, tls, count, status, seconds="0.5"):
    lock = threading.Lock()
    opened = [0]
    name = "[%s]" % host if ":" in host else host

    def one():
        while True:
            try:
                conn = connect(host, port, tls, source)
                conn.sendall(("GET /app.js HTTP/1.1\r\nHost: %s:%s\r\nX-Pad: " % (name, port)).encode())
                with lock:
                    opened[0] += 1
                    if status == "-":
                        sys.stdout.write("%d\n" % opened[0])
                        sys.stdout.flush()
                    else:
                        with open(status + ".new", "w") as f:
                            f.write("%d\n" % opened[0])
                        os.replace(status + ".new", status)
                while True:
                    time.sleep(float(seconds))
                    conn.sendall(b"a")
            except (OSError, ssl.SSLError):
                time.sleep(0.1)

    threads = [threading.Thread(target=one, daemon=True) for _ in range(int(count))]
    for t in threads:
        t.start()
    while True:
        time.sleep(60)


def login_request(parts, form):
    """The bytes of a login's POST of the form to the split URL."""
    return ("POST %s HTTP/1.1\r\nHost: %s\r\nOrigin: %s://%s\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
            % (parts.path, parts.netloc, parts.scheme, parts.netloc, len(form), form)).encode()


def keep_counting(status, counter):
    """Writes counter[0] to the file `status` a few times a second, until
    killed."""
    while True:
        with open(status + ".new", "w") as f:
            f.write("%d\n" % counter[0])
        os.replace(status + ".new", status)
        time.sleep(0.2)


def blurt(url, count, form, source):
    parts = urllib.parse.urlsplit(url)
    request = login_request(parts, form)
    for _ in range(int(count)):
        s = socket.create_connection((parts.hostname, parts.port), source_address=(source, 0))
        s.sendall(request)
        s.close()
    print("sent")


def guess(url, count, form, source=None):
    statuses = []
    lock = threading.Lock()
    at_once = threading.Semaphore(6)

    def one():
        with at_once:
            login()

    def login():
        conn, parts = connection(url, None, source, timeout=300)
        try:
            conn.request("POST", parts.path + ("?" + parts.query if parts.query else ""), body=form.encode(),
                         headers={"Content-Type": "application/x-www-form-urlencoded",
                                  "Origin": "%s://%s" % (parts.scheme, parts.netloc)})
            status = conn.getresponse().status
        except Exception as e:
            status = "error " + type(e).__name__
        with lock:
            statuses.append(status)

    threads = [threading.Thread(target=one) for _ in range(int(count))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in statuses:
        print(s)


def flit(url, sources, form, threads, status):
    parts = urllib.parse.urlsplit(url)
    request = login_request(parts, form)
    addresses = sources.split(",")
    sent = [0]
    lock = threading.Lock()

    def one(start):
        at = start
        while True:
            source = addresses[at % len(addresses)]
            at += int(threads)
            try:
                conn = connect(parts.hostname, parts.port, "1" if parts.scheme == "https" else "0", source)
                conn.sendall(request)
                conn.close()
                with lock:
                    sent[0] += 1
            except (OSError, ssl.SSLError):
                time.sleep(0.05)

    for i in range(int(threads)):
        threading.Thread(target=one, args=(i,), daemon=True).start()
    keep_counting(status, sent)


def pester(url, sources, each, form, status):
    """Logins with the form from every source, `each` at a time, each on a
    new connection closed after its answer, until killed; the answers had
    are counted in `status`."""
    parts = urllib.parse.urlsplit(url)
    answered = [0]
    lock = threading.Lock()

    def one(source):
        while True:
            conn, _ = connection(url, None, source, timeout=120)
            try:
                conn.request("POST", parts.path, body=form.encode(),
                             headers={"Content-Type": "application/x-www-form-urlencoded",
                                      "Origin": "%s://%s" % (parts.scheme, parts.netloc)})
                conn.getresponse().read()
                with lock:
                    answered[0] += 1
            except Exception:
                time.sleep(0.05)
            finally:
                conn.close()

    for source in sources.split(","):
        for _ in range(int(each)):
            threading.Thread(target=one, args=(source,), daemon=True).start()
    keep_counting(status, answered)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "request":
        request(*sys.argv[2:])
    elif what == "serve":
        serve()
    elif what == "slow":
        slow(*sys.argv[2:])
    elif what == "crowd":
        crowd(*sys.argv[2:])
    elif what == "squat":
        squat(*sys.argv[2:])
    elif what == "vouched":
        vouched(*sys.argv[2:])
    elif what == "hog":
        hog(*sys.argv[2:])
    elif what == "blurt":
        blurt(*sys.argv[2:])
    elif what == "guess":
        guess(*sys.argv[2:])
    elif what == "pester":
        pester(*sys.argv[2:])
    elif what == "flit":
        flit(*sys.argv[2:])
