#!/usr/bin/env python3
"""A scripted HTTPS peer for tests and benchmarks, on a free loopback port.

Usage: https_server.py CERT KEY CONTROL_DIR

Prints the port it listens on as one line on standard output, then serves
until it is killed. Before answering a request it reads CONTROL_DIR/routes.json,
{"default": ROUTE, "/some/path": ROUTE, ...}, where ROUTE is
{"status": 204, "reason": null, "headers": [["Name", "value"]],
 "body_file": "/path/or/empty", "record_body": true}; a null reason means the
standard phrase, "" means none. "stall_reading_after": N (optional) reads only N
bytes of the request body, "stall_sending_after": N sends only N bytes of the
response body; either then stalls, holding the connection. "trickle_reading": N and
"trickle_sending": N (optional) read the request body or send the response body at
N bytes a second. Each request is recorded, before the answer is
sent, as CONTROL_DIR/requests/NNNNNN.json (method, path, headers in order) and
NNNNNN.body (the request body, unless record_body is false).
"""

import http.server
import json
import os
import shutil
import ssl
import sys
import threading
from http import HTTPStatus

PIECE = 1 << 20
STALL_SECONDS = 600


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    control = ""
    lock = threading.Lock()
    count = 0

    def log_message(self, *args):
        pass

    def setup(self):
        # The handshake runs here, on the request's thread, so that a client
        # that never completes one cannot stall the others.
        self.request.do_handshake()
        super().setup()

    def route(self):
        with open(os.path.join(self.control, "routes.json"), encoding="utf-8") as f:
            routes = json.load(f)
        path = self.path.split("?", 1)[0]
        return routes.get(path, routes["default"])

    def read_body(self, sink):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                self.copy(size, sink)
                self.rfile.readline()
        else:
            self.copy(int(self.headers.get("Content-Length", "0")), sink)

    def copy(self, size, sink, per_second=0):
        while size > 0:
            if per_second > 0:
                threading.Event().wait(1)
            data = self.rfile.read(min(size, per_second or PIECE))
            if not data:
                raise ConnectionError("body ended early")
            size -= len(data)
            if sink:
                sink.write(data)

    @staticmethod
    def stall():
        # Holds the connection without a byte either way until the client
        # gives up or the server is stopped.
        threading.Event().wait(STALL_SECONDS)

    def handle_any(self):
        route = self.route()
        stall_reading = route.get("stall_reading_after", -1)
        if stall_reading >= 0:
            self.copy(min(stall_reading, int(self.headers.get("Content-Length", "0"))), None)
            self.stall()
            self.close_connection = True
            return
        with Handler.lock:
            number = Handler.count
            Handler.count += 1
        base = os.path.join(self.control, "requests", "%06d" % number)
        trickle_reading = route.get("trickle_reading", 0)
        if trickle_reading > 0:
            self.copy(int(self.headers.get("Content-Length", "0")), None, trickle_reading)
        elif route.get("record_body", True):
            with open(base + ".body", "wb") as sink:
                self.read_body(sink)
        else:
            self.read_body(None)
        record = {
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        with open(base + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(base + ".tmp", base + ".json")

        status = int(route.get("status", 200))
        reason = route.get("reason")
        if reason is None:
            try:
                reason = HTTPStatus(status).phrase
            except ValueError:
                reason = ""
        body_file = route.get("body_file") or ""
        size = os.path.getsize(body_file) if body_file else 0
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in route.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        if status != 204 and status != 304:
            head += "Content-Length: %d\r\n" % size
        head += "Connection: close\r\n\r\n"
        self.wfile.write(head.encode("latin-1"))
        if body_file and self.command != "HEAD":
            with open(body_file, "rb") as f:
                stall_sending = route.get("stall_sending_after", -1)
                trickle_sending = route.get("trickle_sending", 0)
                if trickle_sending > 0:
                    while True:
                        piece = f.read(trickle_sending)
                        if not piece:
                            break
                        self.wfile.write(piece)
                        self.wfile.flush()
                        threading.Event().wait(1)
                elif stall_sending >= 0:
                    self.wfile.write(f.read(stall_sending))
                    self.wfile.flush()
                    self.stall()
                else:
                    shutil.copyfileobj(f, self.wfile, PIECE)
        self.close_connection = True

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gives up (a refused certificate, an aborted transfer)
        # is part of what tests do; its traceback is noise.
        pass


def main():
    cert, key, control = sys.argv[1:4]
    Handler.control = control
    os.makedirs(os.path.join(control, "requests"), exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(
        server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
