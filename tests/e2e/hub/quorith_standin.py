#!/usr/bin/python3 -I
"""Stand-in for the core service's local WebSocket endpoint (ws://HOST:PORT/ws).

A minimal server side of RFC 6455: the opening handshake, masked client frames (fragments,
ping, close), unmasked server frames. It answers "get" with its database file base64-encoded
and applies "edit" by writing the decoded database back. Every request is recorded.
Behaviour switches, read anew for every connection and request, from the JSON file MODE:
  "close_1001": "once" | "always"  close the connection with 1001 when a request arrives
  "edit_success": false            answer edit with success false and keep the database
  "edit_success_false_once": true  the same, for the first edit only
  "vanish_after_edit": true        end the whole service right after answering an edit
                                   (nothing listens on its port any more)
"""
import argparse
import base64
import hashlib
import json
import os
import socketserver
import struct
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
STATE = "/var/lib/simhub/quorith"
DB = STATE + "/storage.sqlite"
MODE = STATE + "/mode.json"
REQUESTS = STATE + "/requests.log"
lock = threading.Lock()
counters = {"connections": 0}


def read_mode():
    try:
        with open(MODE) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


def write_mode(mode):
    with open(MODE + ".tmp", "w") as f:
        json.dump(mode, f)
    os.rename(MODE + ".tmp", MODE)


def note(entry):
    with lock, open(REQUESTS, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Closed(Exception):
    pass


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.rfile = self.request.makefile("rb")
        with lock:
            counters["connections"] += 1
            self.conn_id = counters["connections"]

    def read_exact(self, n):
        data = self.rfile.read(n)
        if len(data) != n:
            raise Closed()
        return data

    def handshake(self):
        head = b""
        while b"\r\n\r\n" not in head:
            line = self.rfile.readline()
            if not line:
                raise Closed()
            head += line
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        key = headers.get("sec-websocket-key")
        if method != "GET" or path != "/ws" or not key or \
                headers.get("upgrade", "").lower() != "websocket":
            self.request.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            note({"conn": self.conn_id, "event": "bad handshake", "path": path})
            raise Closed()
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.request.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                              % accept).encode())
        note({"conn": self.conn_id, "event": "open"})

    def read_frame(self):
        b0, b1 = self.read_exact(2)
        fin, opcode, masked, length = b0 & 0x80, b0 & 0x0F, b1 & 0x80, b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self.read_exact(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self.read_exact(8))[0]
        mask = self.read_exact(4) if masked else None
        payload = bytearray(self.read_exact(length))
        if mask:
            for i in range(length):
                payload[i] ^= mask[i % 4]
        return bool(fin), opcode, bool(masked), bytes(payload)

    def send_frame(self, opcode, payload):
        n = len(payload)
        if n < 126:
            header = struct.pack(">BB", 0x80 | opcode, n)
        elif n < 65536:
            header = struct.pack(">BBH", 0x80 | opcode, 126, n)
        else:
            header = struct.pack(">BBQ", 0x80 | opcode, 127, n)
        self.request.sendall(header + payload)

    def read_message(self):
        """One whole message; returns (text, frame count, all frames masked)."""
        parts, frames, all_masked = [], 0, True
        while True:
            fin, opcode, masked, payload = self.read_frame()
            if opcode == 0x8:
                self.send_frame(0x8, payload[:2])
                raise Closed()
            if opcode == 0x9:
                self.send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            frames += 1
            all_masked = all_masked and masked
            parts.append(payload)
            if fin:
                return b"".join(parts).decode("utf-8"), frames, all_masked

    def answer(self, cmd, request_id, success, db=None):
        data = {"cmd": cmd, "param": {"quorith": {"db": db} if db is not None else {}},
                "success": success}
        if request_id:
            data["requestId"] = request_id
        msg = {"ver": "sevenOfNine",
               "msg": {"type": "response", "src": "quorith", "dst": "stowline", "data": data}}
        self.send_frame(0x1, json.dumps(msg).encode())

    def handle(self):
        try:
            self.handshake()
            while True:
                text, frames, masked = self.read_message()
                self.serve(text, frames, masked)
        except (Closed, ConnectionError, OSError):
            pass

    def serve(self, text, frames, masked):
        entry = {"conn": self.conn_id, "event": "message", "frames": frames, "masked": masked,
                 "length": len(text)}
        try:
            msg = json.loads(text)
        except ValueError:
            entry["error"] = "not json"
            note(entry)
            return
        data = msg.get("msg", {}).get("data", {})
        entry.update({"keys": list(msg.keys()), "msg_keys": list(msg.get("msg", {}).keys()),
                      "data_keys": list(data.keys()), "ver": msg.get("ver"),
                      "type": msg.get("msg", {}).get("type"), "src": msg.get("msg", {}).get("src"),
                      "dst": msg.get("msg", {}).get("dst"), "cmd": data.get("cmd"),
                      "component": data.get("component"), "requestId": data.get("requestId"),
                      "param": {k: (sorted(v.keys()) if isinstance(v, dict) else v)
                                for k, v in data.get("param", {}).items()}})
        mode = read_mode()
        close = mode.get("close_1001")
        if close in ("once", "always"):
            if close == "once":
                mode.pop("close_1001")
                write_mode(mode)
            entry["answer"] = "close 1001"
            note(entry)
            self.send_frame(0x8, struct.pack(">H", 1001) + b"going away")
            # The closing handshake: wait (bounded) for the client's close frame before the
            # connection ends, so the client reads a clean close with code 1001.
            self.request.settimeout(5)
            while self.read_frame()[1] != 0x8:
                pass
            note({"conn": self.conn_id, "event": "closed by the client's close frame"})
            raise Closed()
        cmd, request_id = data.get("cmd"), data.get("requestId", 0)
        if cmd == "get":
            with open(DB, "rb") as f:
                db = f.read()
            entry["answer"] = "db %d bytes" % len(db)
            note(entry)
            self.answer("get", request_id, True, base64.b64encode(db).decode())
        elif cmd == "edit":
            success = mode.get("edit_success", True)
            if mode.get("edit_success_false_once"):
                mode.pop("edit_success_false_once")
                write_mode(mode)
                success = False
            if success:
                db = base64.b64decode(data["param"]["quorith"]["db"], validate=True)
                with open(DB + ".tmp", "wb") as f:
                    f.write(db)
                os.rename(DB + ".tmp", DB)
                entry["applied"] = len(db)
            entry["answer"] = "success %s" % success
            note(entry)
            self.answer("edit", request_id, success)
            if mode.get("vanish_after_edit"):
                mode.pop("vanish_after_edit")
                write_mode(mode)
                note({"conn": self.conn_id, "event": "vanished", "t": time.time()})
                os._exit(0)
        else:
            entry["answer"] = "unknown command"
            note(entry)
            self.answer(cmd or "", request_id, False)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
