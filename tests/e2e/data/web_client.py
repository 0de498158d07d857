"""A small client of the installer's web interface, standard library only.

As a module: WebClient speaks HTTPS (or HTTP) to the web server on
127.0.0.1 (with a certificate given, the server must show exactly that one),
keeps the session's key, which the login hands over in the fragment of the
address it leads to, in a jar file, so that a session outlives one process,
and sends the pages' command requests as the pages do (the key in its
header, the server's own origin, a form body):

    client = WebClient(port=8447, jar="/path/jar", certificate="/root/.velocamp/velocamp.pem")
    client.wait_listening(120)
    client.login_with_secret("abcdefghijklmnopqrst")
    status, body = client.command("product_selection",
                                  [("id", "torvi"), ("release_id", "torvi-10.0")])

As a program, one request per call (the jar keeps the session between
calls); it prints "HTTP <status>" on the first line and the body after it:

    web_client.py [--port N] [--jar FILE] [--certificate PEM] [--plain] [--wait S] ACTION ...
      login SECRET                 GET /?secret=SECRET, keep the key
      command NAME [FIELD=VALUE]   POST /command/NAME with the fields as a form
      get PATH                     GET PATH
      post PATH [FIELD=VALUE]      POST PATH with the fields as a form
      forget                       drop the kept key

Exits 0 when an HTTP answer came, 2 when none did (the message on stderr).
"""
import argparse
import http.client
import os
import ssl
import sys
import time
import urllib.parse

import re

# The one-use code in the address a login leads to, traded for the
# session's key as the page's script does.
CODE = re.compile(r'#code=([0-9a-f]{32})$')


class WebClient:
    def __init__(self, host="127.0.0.1", port=8447, jar=None, certificate=None, tls=True, timeout=600):
        self.host = host
        self.port = port
        self.jar = jar
        self.tls = tls
        self.timeout = timeout
        self.certificate = certificate
        self.context = None
        self.session = None
        if jar and os.path.exists(jar):
            with open(jar) as f:
                self.session = f.read().split("\n")[0].strip() or None

    def _tls_context(self):
        if self.context is None:
            # The installer's certificate is self-signed and names the
            # machine: it is checked by its pin below, not by a chain.
            self.context = ssl.create_default_context()
            self.context.check_hostname = False
            self.context.verify_mode = ssl.CERT_NONE
        return self.context

    def _pinned(self):
        # Read at each connection: the installer makes its certificates only
        # when it starts. Beside the RSA certificate it makes an ECDSA one,
        # which clients that take it are shown: either is the installer's.
        pins = set()
        ecdsa = self.certificate[:-len(".pem")] + "-ecdsa.pem" if self.certificate.endswith(".pem") else None
        for path in [self.certificate] + ([ecdsa] if ecdsa and os.path.exists(ecdsa) else []):
            with open(path) as f:
                text = f.read()
            begin = text.index("-----BEGIN CERTIFICATE-----")
            end = text.index("-----END CERTIFICATE-----", begin) + len("-----END CERTIFICATE-----")
            pins.add(ssl.PEM_cert_to_DER_cert(text[begin:end]))
        return pins

    def _connection(self):
        if not self.tls:
            return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        connection = http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout,
                                                 context=self._tls_context())
        if self.certificate:
            expected = self._pinned()
            connection.connect()
            if connection.sock.getpeercert(binary_form=True) not in expected:
                connection.close()
                raise ssl.SSLError("the server's certificate is not the installer's")
        return connection

    def _keep(self, session):
        self.session = session
        if self.jar:
            with open(self.jar, "w") as f:
                f.write((session or "") + "\n")

    def request(self, method, path, body=None, headers=None):
        """One request; returns (status, headers as a list, body text)."""
        all_headers = dict(headers or {})
        if self.session:
            all_headers["X-Session-Token"] = self.session
        if method == "POST":
            all_headers.setdefault("Origin", "%s://%s:%d" % ("https" if self.tls else "http", self.host, self.port))
        connection = self._connection()
        try:
            connection.request(method, path, body=body, headers=all_headers)
            response = connection.getresponse()
            data = response.read().decode("utf-8", "replace")
            answer_headers = response.getheaders()
        finally:
            connection.close()
        for name, value in answer_headers:
            handed = CODE.search(value) if name.lower() == "location" else None
            if handed:
                self._trade(handed.group(1))
        return response.status, answer_headers, data

    def _trade(self, code):
        connection = self._connection()
        try:
            connection.request("POST", "/session", body=urllib.parse.urlencode({"code": code}), headers={
                "Origin": "%s://%s:%d" % ("https" if self.tls else "http", self.host, self.port),
                "Content-Type": "application/x-www-form-urlencoded"})
            response = connection.getresponse()
            key = response.read().decode("utf-8", "replace").strip()
        finally:
            connection.close()
        if response.status == 200:
            self._keep(key)

    def wait_listening(self, seconds):
        """Waits until the server answers a request; False after `seconds`."""
        until = time.monotonic() + seconds
        while True:
            try:
                self.request("GET", "/login")
                return True
            except (ConnectionError, FileNotFoundError, TimeoutError, http.client.HTTPException):
                # Not listening yet, its certificate not made yet, or too
                # busy to answer yet.
                if time.monotonic() > until:
                    return False
                time.sleep(0.2)

    def login_with_secret(self, secret, path="/"):
        """The address the installer announced, with its one-time secret."""
        return self.request("GET", path + "?" + urllib.parse.urlencode({"secret": secret}))

    def command(self, name, fields=()):
        """A page's command: a form POST to /command/NAME; (status, body)."""
        body = urllib.parse.urlencode(list(fields))
        status, _, data = self.request("POST", "/command/" + name, body,
                                       {"Content-Type": "application/x-www-form-urlencoded"})
        return status, data

    def forget(self):
        self._keep(None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=8447)
    parser.add_argument("--jar")
    parser.add_argument("--certificate")
    parser.add_argument("--plain", action="store_true", help="HTTP without TLS")
    parser.add_argument("--wait", type=float, default=0, help="seconds to wait for the server first")
    parser.add_argument("action")
    parser.add_argument("words", nargs="*")
    args = parser.parse_args()
    client = WebClient(port=args.port, jar=args.jar, certificate=args.certificate, tls=not args.plain)
    try:
        if args.wait and not client.wait_listening(args.wait):
            sys.stderr.write("no web server on port %d\n" % args.port)
            return 2
        if args.action == "login":
            status, _, body = client.login_with_secret(args.words[0])
        elif args.action == "command":
            fields = [tuple(word.split("=", 1)) if "=" in word else (word, "") for word in args.words[1:]]
            status, body = client.command(args.words[0], fields)
        elif args.action == "get":
            status, _, body = client.request("GET", args.words[0])
        elif args.action == "post":
            fields = [tuple(word.split("=", 1)) if "=" in word else (word, "") for word in args.words[1:]]
            status, _, body = client.request("POST", args.words[0], urllib.parse.urlencode(fields),
                                             {"Content-Type": "application/x-www-form-urlencoded"})
        elif args.action == "forget":
            client.forget()
            status, body = 0, ""
        else:
            sys.stderr.write("unknown action %s\n" % args.action)
            return 2
    except (OSError, http.client.HTTPException, ssl.SSLError) as failure:
        sys.stderr.write("no answer: %s\n" % failure)
        return 2
    sys.stdout.write("HTTP %d\n%s" % (status, body))
    return 0


if __name__ == "__main__":
    sys.exit(main())
