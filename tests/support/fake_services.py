"""A scripted stand-in for the model services Kova talks to.

Speaks the OpenAI-compatible chat-completion and embedding endpoints and the
Cohere rerank endpoint on a loopback port. It records every request, replays
replies queued through its control endpoints, and otherwise answers with
defaults: "ok" for chat, deterministic bag-of-words embeddings, and rerank
results ordered by word overlap.

    python fake_services.py [--port N] [--nagle] [--delay-ms KIND=MS ...]

(--nagle leaves Nagle's algorithm on, as many simple servers do: the body,
written apart from the headers, then waits for the client's acknowledgement;
--delay-ms chat=50 makes every reply of that kind, queued or default, wait
that long first, as a model would)

prints "PORT <n>" once listening and exits when its standard input closes, so
a test process that dies never leaves it behind.

Control endpoints:
    POST /_control/reply     {"kind": "chat"|"embeddings"|"rerank", "status": 200,
                              "body": <JSON value, or text when "raw" is true>,
                              "delay_ms": 0, "hold": false, "match": null, "headers": {}}
                             a reply with "match" answers only a request whose body contains it;
                             {"wire": text, "pad": n, "wire_end": text} instead sends text, n bytes
                             "a" and text as the whole reply, then closes ("abort": true resets
                             the connection instead); "trickle_ms": n sends the body one byte
                             every n ms
    POST /_control/release   answer every held reply (held ones wait for this)
    GET  /_control/requests  every recorded request: path, headers, body, client_port, and
                             "abandoned": true on a held one whose client closed the connection
                             before the release
    POST /_control/reset     forget queued replies and recorded requests
"""

import argparse
import hashlib
import json
import math
import re
import select
import socket
import struct
import sys
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_DIMS = 8
WORD = re.compile(r"\w+", re.UNICODE)


def embed(text, dims):
    """Hashed bag of words, normalised: texts sharing words point alike."""
    vector = [0.0] * dims
    for word in WORD.findall(text.lower()):
        digest = hashlib.sha256(word.encode()).digest()
        bucket = int.from_bytes(digest[:4], "little") % dims
        vector[bucket] += 1.0 if digest[4] % 2 == 0 else -1.0
    norm = math.sqrt(sum(x * x for x in vector))
    return [x / norm for x in vector] if norm else vector


def dims_of(model):
    match = re.search(r"-(\d+)$", model or "")
    return int(match.group(1)) if match else DEFAULT_DIMS


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.replies = {"chat": deque(), "embeddings": deque(), "rerank": deque()}
        self.requests = []
        self.released = threading.Event()
        self.delay_ms = {}

    def reset(self):
        with self.lock:
            for queue in self.replies.values():
                queue.clear()
            self.requests.clear()
            self.released = threading.Event()


STATE = State()


def take_reply(kind, body):
    """The first queued reply of `kind` whose "match" text (if any) is in the body."""
    queue = STATE.replies[kind]
    for i, reply in enumerate(queue):
        if reply.get("match") is None or reply["match"] in body:
            del queue[i]
            return reply
    return None


def kind_of(path):
    if path.endswith("/chat/completions"):
        return "chat"
    if path.endswith("/embeddings"):
        return "embeddings"
    if path.endswith("/v2/rerank"):
        return "rerank"
    return None


def default_reply(kind, request):
    if kind == "chat":
        return 200, {"id": "chat-1", "object": "chat.completion",
                     "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}}]}
    if kind == "embeddings":
        dims = dims_of(request.get("model"))
        data = [{"object": "embedding", "index": i, "embedding": embed(text, dims)}
                for i, text in enumerate(request.get("input", []))]
        return 200, {"object": "list", "data": data, "model": request.get("model")}
    query = set(WORD.findall(request.get("query", "").lower()))
    scored = []
    for i, doc in enumerate(request.get("documents", [])):
        words = set(WORD.findall(doc.lower()))
        scored.append((len(query & words) / (len(words) or 1), i))
    scored.sort(key=lambda pair: (-pair[0], pair[1]))
    top = scored[: request.get("top_n", len(scored))]
    return 200, {"results": [{"index": i, "relevance_score": score} for score, i in top]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as two writes

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json", headers=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def trickle(self, status, data, every_ms):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        try:
            for i in range(len(data)):
                time.sleep(every_ms / 1000.0)
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
        except ConnectionError:
            self.close_connection = True  # the client gave up waiting, as it should

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        if self.path == "/_control/requests":
            with STATE.lock:
                self.send(200, json.dumps(STATE.requests))
        else:
            self.send(404, "not found", "text/plain")

    def wait_for_release(self, limit_s=60):
        """Waits for the release; False as soon as the client closes the
        connection instead."""
        released = STATE.released
        deadline = time.monotonic() + limit_s
        while not released.wait(0.02) and time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0)
            try:
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    return False
            except ConnectionError:
                return False
        return True

    def do_POST(self):
        raw = self.read_body()
        if self.path == "/_control/reset":
            STATE.reset()
            self.send(200, "{}")
            return
        if self.path == "/_control/release":
            STATE.released.set()
            self.send(200, "{}")
            return
        if self.path == "/_control/reply":
            reply = json.loads(raw)
            with STATE.lock:
                STATE.replies[reply["kind"]].append(reply)
            self.send(200, "{}")
            return
        kind = kind_of(self.path)
        text = raw.decode("utf-8", errors="replace")
        record = {"path": self.path, "headers": dict(self.headers.items()), "body": text,
                  "client_port": self.client_address[1]}
        with STATE.lock:
            STATE.requests.append(record)
            queued = take_reply(kind, text) if kind else None
        if kind is None:
            self.send(404, "unknown endpoint", "text/plain")
            return
        time.sleep(STATE.delay_ms.get(kind, 0) / 1000.0)
        if queued is None:
            try:
                request = json.loads(text)
            except ValueError:
                self.send(400, "bad json", "text/plain")
                return
            status, body = default_reply(kind, request)
            self.send(status, json.dumps(body))
            return
        if queued.get("hold") and not self.wait_for_release():
            with STATE.lock:
                record["abandoned"] = True
            self.close_connection = True
            return
        time.sleep(queued.get("delay_ms", 0) / 1000.0)
        body = queued.get("body", "")
        if "wire" in queued:
            # Bytes as they stand, status line and headers included, then the
            # connection closes: replies no well-behaved server would send.
            try:
                self.wfile.write(queued["wire"].encode("latin-1") + b"a" * queued.get("pad", 0) +
                                 queued.get("wire_end", "").encode("latin-1"))
                self.wfile.flush()
            except ConnectionError:
                pass  # the client gave up reading, as it should
            if queued.get("abort"):
                # Zero linger: closing sends a reset instead of an orderly end.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            self.close_connection = True
            return
        if "trickle_ms" in queued:
            self.trickle(queued.get("status", 200), json.dumps(body).encode(), queued["trickle_ms"])
            return
        if queued.get("raw"):
            data = body.encode("latin-1") if queued.get("latin1") else body.encode()
            self.send(queued.get("status", 200), data, "text/plain", queued.get("headers"))
        else:
            self.send(queued.get("status", 200), json.dumps(body), headers=queued.get("headers"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # hundreds of clients may connect at once


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--nagle", action="store_true")
    parser.add_argument("--delay-ms", action="append", default=[], metavar="KIND=MS")
    args = parser.parse_args()
    Handler.disable_nagle_algorithm = not args.nagle
    for setting in args.delay_ms:
        kind, ms = setting.split("=")
        STATE.delay_ms[kind] = int(ms)
    server = Server(("127.0.0.1", args.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    # Serve until whoever started us goes away.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
