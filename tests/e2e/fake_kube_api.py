#!/usr/bin/env python3
"""A fake Kubernetes API server for tests and benchmarks of the node label lookup.

It speaks HTTPS on loopback with a certificate from a throw-away CA and answers
only `GET /api/v1/nodes`, from a JSON file, checking the bearer token. The one
query it knows is the field selector `fieldSelector=metadata.name=NAME`, which
answers a list of the nodes of that name. Failures come back as Kubernetes
Status objects. With --record, each request is appended to a file as a JSON
line after its answer: method, path (with the query), headers and
"bytes_sent", everything written for it (status line, headers and body).

As a script:
  fake_kube_api.py make-certs DIR
      writes ca.crt/ca.key (the test CA), server.crt/server.key (signed by it,
      for 127.0.0.1, ::1 and localhost) and other-ca.crt (a CA that signed
      nothing here) into DIR.
  fake_kube_api.py serve --cert C --key K --nodes FILE [--port 0] [--bind 127.0.0.1]
      [--token T] [--gzip] [--status CODE [--body FILE]] [--redirect URL] [--truncate-after N]
      [--stall-after N] [--record FILE]
      prints "listening on PORT" once it accepts connections, then serves
      until killed. SIGTERM or SIGINT stops it once every request it has
      accepted is answered and recorded.

From Python: `start(...)` takes the same settings as keyword arguments and
returns a running server (`.port`, `.stop()`).
"""
import argparse
import gzip
import http.server
import json
import os
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

CHUNK = 64 * 1024
FORBIDDEN_MESSAGE = ('nodes is forbidden: User "system:serviceaccount:default:default" cannot list '
                     'resource "nodes" in API group "" at the cluster scope')
REASONS = {401: "Unauthorized", 403: "Forbidden", 404: "NotFound", 400: "BadRequest",
           500: "InternalError", 503: "ServiceUnavailable"}


def make_certs(directory):
    """Creates a test CA, a server certificate it signed, and an unrelated CA."""
    os.makedirs(directory, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca_ext = ["-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=fake-cluster-ca", *ca_ext)
    openssl("req", "-x509", *ec, "-keyout", "other-ca.key", "-out", "other-ca.crt", "-days", "2",
            "-subj", "/CN=fake-cluster-ca", *ca_ext)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=kube-apiserver")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext")


def status_object(code, message):
    return json.dumps({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                       "message": message, "reason": REASONS.get(code, "Unknown"),
                       "code": code}).encode()


def parse_field_selector(selector):
    """The node name of "metadata.name=NAME" (backslash escapes undone), or None."""
    field, _, value = selector.partition("=")
    if field != "metadata.name" or not _:
        return None
    name, escaped = "", False
    for c in value:
        if escaped or c != "\\":
            name, escaped = name + c, False
        else:
            escaped = True
    return name


class CountingWriter:
    """Wraps the connection's writer and counts the bytes written through it."""

    def __init__(self, raw):
        self.raw, self.count = raw, 0

    def write(self, data):
        self.count += len(data)
        return self.raw.write(data)

    def flush(self):
        return self.raw.flush()

    def __getattr__(self, name):
        return getattr(self.raw, name)


_parsed_nodes = {}  # path -> (mtime, items), so a selector need not re-read the file


def nodes_named(path, name):
    mtime = os.path.getmtime(path)
    cached = _parsed_nodes.get(path)
    if cached is None or cached[0] != mtime:
        with open(path, "rb") as f:
            cached = (mtime, json.load(f).get("items") or [])
        _parsed_nodes[path] = cached
    return [n for n in cached[1] if ((n or {}).get("metadata") or {}).get("name") == name]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    settings = None  # set per server

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.wfile = CountingWriter(self.wfile)

    def send_body(self, code, body, content_type="application/json", encoding=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self):
        path = self.settings.get("record")
        if path:
            with open(path, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": dict(self.headers.items()),
                                    "bytes_sent": self.wfile.count}) + "\n")

    def do_GET(self):
        self.close_connection = True
        try:
            self.answer()
        finally:
            self.wfile.flush()
            self.record()

    def answer(self):
        s = self.settings
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path != "/api/v1/nodes" or set(query) - {"fieldSelector"}:
            self.send_body(404, status_object(404, "the server could not find the requested resource"))
            return
        name = None
        if "fieldSelector" in query:
            name = parse_field_selector(query["fieldSelector"][0])
            if name is None:
                self.send_body(400, status_object(400, "field label not supported: " +
                                                  query["fieldSelector"][0]))
                return
        if s.get("token") is not None and self.headers.get("Authorization") != "Bearer " + s["token"]:
            self.send_body(401, status_object(401, "Unauthorized"))
            return
        if s.get("redirect"):
            self.send_response(302)
            self.send_header("Location", s["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if s.get("status"):
            code = s["status"]
            if s.get("body"):
                with open(s["body"], "rb") as f:
                    self.send_body(code, f.read(), content_type="text/plain")
            else:
                self.send_body(code, status_object(code, FORBIDDEN_MESSAGE if code == 403 else "failure"))
            return
        if name is not None:
            self.send_selected_nodes(name)
            return
        self.send_nodes()

    def send_selected_nodes(self, name):
        body = json.dumps({"kind": "NodeList", "apiVersion": "v1", "metadata": {},
                           "items": nodes_named(self.settings["nodes"], name)}).encode()
        if self.settings.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", ""):
            self.send_body(200, gzip.compress(body, compresslevel=1), encoding="gzip")
        else:
            self.send_body(200, body)

    def send_nodes(self):
        s = self.settings
        path, encoding = s["nodes"], None
        if s.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", ""):
            encoding = "gzip"
            if not os.path.exists(path + ".gz") or os.path.getmtime(path + ".gz") < os.path.getmtime(path):
                with open(path, "rb") as f, open(path + ".gz", "wb") as g:
                    g.write(gzip.compress(f.read(), compresslevel=1))
            path += ".gz"
        size = os.path.getsize(path)
        limit = s.get("truncate_after")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if encoding:
            self.send_header("Content-Encoding", encoding)
        if limit is None:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        sent, stall = 0, s.get("stall_after")
        with open(path, "rb") as f:
            while True:
                want = CHUNK
                if limit is not None:
                    want = min(want, limit - sent)
                if stall is not None:
                    want = min(want, stall - sent)
                data = f.read(want) if want > 0 else b""
                if not data:
                    break
                self.wfile.write(data)
                sent += len(data)
        self.wfile.flush()
        if stall is not None and sent >= stall:
            time.sleep(600)  # a server that stops sending; the test kills it


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, settings):
        bind = settings.get("bind", "127.0.0.1")
        self.address_family = socket.AF_INET6 if ":" in bind else socket.AF_INET
        handler = type("BoundHandler", (Handler,), {"settings": settings})
        super().__init__((bind, settings.get("port", 0)), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(settings["cert"], settings["key"])
        # The handshake runs in the handler's thread, so one stuck client
        # cannot block the others.
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or hang up early are expected.
        pass

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()

    def stop_after_pending(self):
        """Stops accepting, answers the connections already waiting, and
        returns once every request's handler has finished (and recorded)."""
        self.shutdown()
        self.timeout = 0
        with selectors.DefaultSelector() as waiting:
            waiting.register(self, selectors.EVENT_READ)
            while waiting.select(0):
                self.handle_request()
        self.server_close()  # joins every handler thread


def start(**settings):
    """Starts a server in a background thread and returns it."""
    server = Server(settings)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    certs = sub.add_parser("make-certs")
    certs.add_argument("directory")
    serve = sub.add_parser("serve")
    serve.add_argument("--cert", required=True)
    serve.add_argument("--key", required=True)
    serve.add_argument("--nodes", required=True, help="the NodeList JSON to serve")
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--bind", default="127.0.0.1")
    serve.add_argument("--token", help="the bearer token to demand")
    serve.add_argument("--gzip", action="store_true", help="gzip the list when the client accepts it")
    serve.add_argument("--status", type=int, help="answer every list with this status")
    serve.add_argument("--body", help="the body for --status (default: a Status object)")
    serve.add_argument("--redirect", help="answer every list with 302 Found to this location")
    serve.add_argument("--truncate-after", type=int, help="close after this many body bytes")
    serve.add_argument("--stall-after", type=int, help="stop sending after this many body bytes")
    serve.add_argument("--record", help="append each request as a JSON line to this file")
    args = parser.parse_args(argv)
    if args.command == "make-certs":
        make_certs(args.directory)
        return 0
    settings = {k: v for k, v in vars(args).items() if k != "command" and v is not None}
    # Blocked before any thread starts, so that only sigwait below takes them.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    server = Server(settings)
    # A short poll interval makes the stop below quick.
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    print("listening on %d" % server.port, flush=True)
    signal.sigwait(stop_signals)
    server.stop_after_pending()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
