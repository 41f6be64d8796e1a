#!/usr/bin/python3 -I
"""Stand-in for the maker's cloud backup service over HTTPS, with its own CA.

PUT /hub/backups/... takes {"Name": "", "Content": base64} and stores the archive as
STORE/<n>.zip; GET /hub/backups/<n> answers the stored archive's base64 text. Requests must
carry the bearer token whose SHA-256 is in TOKEN_HASH (the token itself is never written).
Behaviour switches, read for every request from the JSON file MODE:
  "upload_status": 200                     answer uploads with that status instead of 204
  "download": "401"|"500"|"empty"|"garbage" answer downloads with that failure
  "download": "trickle"                    send the archive at 50 bytes a second
  "hold_upload": PATH                      note a received upload as held, then answer it
                                           only once the file PATH exists (the test's event)
"""
import argparse
import base64
import hashlib
import json
import os
import random
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = "/var/lib/simhub/cloud"
STORE = STATE + "/store"
MODE = STATE + "/mode.json"
TOKEN_HASH = STATE + "/token.sha256"
REQUESTS = STATE + "/requests.log"
lock = threading.Lock()


def read_mode():
    try:
        with open(MODE) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def note(self, entry):
        entry.update({"method": self.command, "path": self.path,
                      "content_type": self.headers.get("Content-Type")})
        with lock, open(REQUESTS, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def authorised(self):
        with open(TOKEN_HASH) as f:
            wanted = f.read().strip()
        auth = self.headers.get("Authorization", "")
        return auth.startswith("Bearer ") and \
            hashlib.sha256(auth[len("Bearer "):].encode()).hexdigest() == wanted

    def reply(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        entry = {"auth": self.authorised(), "body_length": len(body)}
        release = read_mode().get("hold_upload")
        if release:
            self.note({"auth": entry["auth"], "held": True})
            deadline = time.monotonic() + 600
            while not os.path.exists(release) and time.monotonic() < deadline:
                time.sleep(0.05)
        if not entry["auth"]:
            self.note(entry)
            return self.reply(401, b'{"error":"unauthorized"}')
        try:
            doc = json.loads(body)
            entry["keys"] = list(doc.keys())
            entry["compact"] = body == json.dumps(doc, separators=(",", ":")).encode()
            archive = base64.b64decode(doc["Content"], validate=True)
            entry["name"] = doc.get("Name")
        except (ValueError, KeyError, TypeError) as e:
            entry["error"] = str(e)
            self.note(entry)
            return self.reply(400, b'{"error":"bad request"}')
        with lock:
            n = len(os.listdir(STORE)) + 1
            with open("%s/%d.zip" % (STORE, n), "wb") as f:
                f.write(archive)
        entry.update({"stored": "hub/backups/%d" % n, "archive_length": len(archive)})
        self.note(entry)
        status = read_mode().get("upload_status", 204)
        self.reply(status, b"" if status == 204 else b'{"id":%d}' % n)

    def do_GET(self):
        entry = {"auth": self.authorised()}
        failure = read_mode().get("download")
        entry["answer"] = failure or "archive"
        self.note(entry)
        if failure == "401" or not entry["auth"]:
            return self.reply(401, b'{"error":"invalid token"}')
        if failure == "500":
            return self.reply(500, b"<html><body>Internal Server Error</body></html>", "text/html")
        if failure == "empty":
            return self.reply(200, b"", "text/plain")
        if failure == "garbage":
            noise = random.Random(7).randbytes(3000)
            return self.reply(200, base64.b64encode(noise), "text/plain")
        prefix = "/hub/backups/"
        name = self.path[len(prefix):] if self.path.startswith(prefix) else ""
        path = "%s/%s.zip" % (STORE, name)
        if not name.isdigit() or not os.path.isfile(path):
            return self.reply(404, b'{"error":"no such backup"}')
        with open(path, "rb") as f:
            body = base64.b64encode(f.read())
        if failure != "trickle":
            return self.reply(200, body, "text/plain")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for at in range(0, len(body), 50):
                self.wfile.write(body[at:at + 50])
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            pass  # The client gave up.


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
