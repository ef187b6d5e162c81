"""A stand-in for the Upstash Vector REST API, for tests.

No local server speaks this API, so this one follows its public description:
every command is POST <base>/<command>[/<namespace>] with a bearer token
(a wrong one gets a 401 JSON error); replies are {"result": ...} and errors
{"error": ..., "status": ...}. Commands: upsert (one entry or an array),
query (topK, includeMetadata, includeVectors, filter; cosine scores scaled
to 0..1 as (1 + cos) / 2), fetch (null for a missing id), range (cursor,
limit, nextCursor "" when done), delete, reset. Namespaces are separate.

The filter language is parsed and evaluated for real: =, !=, <, <=, >, >=,
GLOB, NOT GLOB, IN, NOT IN, AND binding tighter than OR, parentheses, a
prefix NOT, dotted paths into the metadata, true/false, numbers, and
strings in single or double quotes (no escapes). Anything else, null
included, is a malformed filter: a 400 error.

    python fake_upstash.py [--token T]

prints "PORT <n>" once listening and exits when its standard input closes.
Control endpoints: POST /_control/reset (forget everything), GET
/_control/requests (every command received: path, headers, body), POST
/_control/reply {"status": 500, "body": "text"} (the next command gets this
reply instead).
"""

import argparse
import fnmatch
import json
import math
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN_RE = re.compile(r"""\s*(?:(?P<number>-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|(?P<string>'[^']*'|"[^"]*")"""
                      r"""|(?P<op>!=|<=|>=|=|<|>|\(|\)|,)|(?P<word>[A-Za-z_][A-Za-z0-9_.]*))""")


class FilterError(ValueError):
    pass


def tokenize(text):
    tokens, at = [], 0
    while at < len(text):
        if text[at:].strip() == "":
            break
        match = TOKEN_RE.match(text, at)
        if not match or match.end() == at:
            raise FilterError(f"unexpected character at {at}")
        kind = match.lastgroup
        value = match.group(kind)
        if kind == "number":
            value = float(value) if any(c in value for c in ".eE") else int(value)
        elif kind == "string":
            value = value[1:-1]
        elif kind == "word" and value.upper() in ("AND", "OR", "NOT", "IN", "GLOB", "TRUE", "FALSE"):
            kind, value = "keyword", value.upper()
        tokens.append((kind, value))
        at = match.end()
    return tokens


class Parser:
    """expr := and (OR and)*; and := unary (AND unary)*; unary := NOT unary | ( expr ) | comparison."""

    def __init__(self, text):
        self.tokens = tokenize(text)
        self.at = 0

    def peek(self, kind=None, value=None):
        if self.at >= len(self.tokens):
            return False
        k, v = self.tokens[self.at]
        return (kind is None or k == kind) and (value is None or v == value)

    def take(self, kind=None, value=None):
        if not self.peek(kind, value):
            raise FilterError(f"expected {value or kind} at token {self.at}")
        self.at += 1
        return self.tokens[self.at - 1][1]

    def parse(self):
        tree = self.expr()
        if self.at != len(self.tokens):
            raise FilterError(f"unexpected token {self.tokens[self.at][1]!r}")
        return tree

    def expr(self):
        terms = [self.conjunction()]
        while self.peek("keyword", "OR"):
            self.take()
            terms.append(self.conjunction())
        return ("or", terms)

    def conjunction(self):
        terms = [self.unary()]
        while self.peek("keyword", "AND"):
            self.take()
            terms.append(self.unary())
        return ("and", terms)

    def unary(self):
        if self.peek("keyword", "NOT"):
            self.take()
            return ("not", self.unary())
        if self.peek("op", "("):
            self.take()
            inner = self.expr()
            self.take("op", ")")
            return inner
        return self.comparison()

    def value(self):
        if self.peek("number") or self.peek("string"):
            return self.take()
        if self.peek("keyword", "TRUE") or self.peek("keyword", "FALSE"):
            return self.take() == "TRUE"
        raise FilterError(f"expected a value at token {self.at}")

    def comparison(self):
        field = self.take("word")
        negated = False
        if self.peek("keyword", "NOT"):
            self.take()
            negated = True
            if not (self.peek("keyword", "IN") or self.peek("keyword", "GLOB")):
                raise FilterError("NOT must be followed by IN or GLOB here")
        if self.peek("keyword", "IN"):
            self.take()
            self.take("op", "(")
            values = [self.value()]
            while self.peek("op", ","):
                self.take()
                values.append(self.value())
            self.take("op", ")")
            return ("nin" if negated else "in", field, values)
        if self.peek("keyword", "GLOB"):
            self.take()
            pattern = self.take("string")
            return ("nglob" if negated else "glob", field, pattern)
        op = self.take("op")
        if op not in ("=", "!=", "<", "<=", ">", ">="):
            raise FilterError(f"unexpected operator {op!r}")
        return (op, field, self.value())


def lookup(metadata, path):
    value = metadata
    for part in path.split("."):
        if not isinstance(value, dict) or part not in value:
            return None, False
        value = value[part]
    return value, True


def same_kind(a, b):
    numeric = (int, float)
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool)
    return (isinstance(a, numeric) and isinstance(b, numeric)) or (isinstance(a, str) and isinstance(b, str))


def evaluate(tree, metadata):
    kind = tree[0]
    if kind == "or":
        return any(evaluate(t, metadata) for t in tree[1])
    if kind == "and":
        return all(evaluate(t, metadata) for t in tree[1])
    if kind == "not":
        return not evaluate(tree[1], metadata)
    field, operand = tree[1], tree[2]
    value, present = lookup(metadata, field)
    if not present:
        return False
    if kind in ("in", "nin"):
        found = any(same_kind(value, v) and value == v for v in operand)
        return found if kind == "in" else not found
    if kind in ("glob", "nglob"):
        if not isinstance(value, str):
            return False
        matched = fnmatch.fnmatchcase(value, operand)
        return matched if kind == "glob" else not matched
    if not same_kind(value, operand):
        return kind == "!="
    return {"=": value == operand, "!=": value != operand, "<": value < operand, "<=": value <= operand,
            ">": value > operand, ">=": value >= operand}[kind]


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.namespaces = {}
        self.requests = []
        self.replies = []


STATE = State()


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    norm = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return dot / norm if norm else 0.0


def entry_view(entry_id, vector, metadata, request, score=None):
    out = {"id": entry_id}
    if score is not None:
        out["score"] = score
    if request.get("includeVectors"):
        out["vector"] = vector
    if request.get("includeMetadata") and metadata is not None:
        out["metadata"] = metadata
    return out


def run(command, space, request):
    """The result of one command, or raises ValueError for a bad request."""
    if command == "upsert":
        entries = request if isinstance(request, list) else [request]
        for e in entries:
            if not isinstance(e, dict) or not isinstance(e.get("id"), str) or not isinstance(e.get("vector"), list):
                raise ValueError("each entry needs a string id and a vector")
            space[e["id"]] = (e["vector"], e.get("metadata"))
        return "Success"
    if command == "query":
        vector, top_k = request.get("vector"), request.get("topK", 10)
        if not isinstance(vector, list) or not isinstance(top_k, int):
            raise ValueError("query needs a vector and an integer topK")
        tree = None
        if "filter" in request:
            if not isinstance(request["filter"], str):
                raise ValueError("filter must be a string")
            try:
                tree = Parser(request["filter"]).parse() if request["filter"].strip() else None
            except FilterError as error:
                raise ValueError(f"Invalid filter: {error}") from None
        hits = [[(1 + cosine(vector, v)) / 2, i, entry_id, v, m]
                for i, (entry_id, (v, m)) in enumerate(space.items())
                if tree is None or evaluate(tree, m if isinstance(m, dict) else {})]
        hits.sort(key=lambda h: (-h[0], h[1]))
        return [entry_view(h[2], h[3], h[4], request, h[0]) for h in hits[:top_k]]
    if command == "fetch":
        ids = request.get("ids")
        if not isinstance(ids, list):
            raise ValueError("fetch needs ids")
        return [entry_view(i, *space[i], request) if i in space else None for i in ids]
    if command == "range":
        cursor, limit = request.get("cursor", "0"), request.get("limit")
        if not isinstance(limit, int) or not str(cursor).isdigit():
            raise ValueError("range needs a numeric cursor and an integer limit")
        ordered = sorted(space.items())
        start = int(cursor)
        page = ordered[start:start + limit]
        next_cursor = str(start + limit) if start + limit < len(ordered) else ""
        return {"nextCursor": next_cursor, "vectors": [entry_view(i, v, m, request) for i, (v, m) in page]}
    if command == "delete":
        ids = request if isinstance(request, list) else request.get("ids", [])
        deleted = sum(1 for i in ids if space.pop(i, None) is not None)
        return {"deleted": deleted}
    if command == "reset":
        space.clear()
        return "Success"
    raise KeyError(command)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    token = "test-token"

    def log_message(self, *args):
        pass

    def send(self, status, body):
        data = (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, message):
        self.send(status, {"error": message, "status": status})

    def do_GET(self):
        if self.path == "/_control/requests":
            with STATE.lock:
                self.send(200, STATE.requests)
        else:
            self.error(404, "not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length else b""
        if self.path == "/_control/reset":
            STATE.reset()
            self.send(200, {})
            return
        if self.path == "/_control/reply":
            with STATE.lock:
                STATE.replies.append(json.loads(raw))
            self.send(200, {})
            return
        parts = self.path.strip("/").split("/")
        command, space_name = parts[0], "/".join(parts[1:])
        text = raw.decode("utf-8", errors="replace")
        with STATE.lock:
            STATE.requests.append({"path": self.path, "headers": dict(self.headers.items()), "body": text})
            queued = STATE.replies.pop(0) if STATE.replies else None
        if queued is not None:
            self.send(queued.get("status", 200), queued.get("body", ""))
            return
        if self.headers.get("Authorization") != f"Bearer {self.token}":
            self.error(401, "Unauthorized: Invalid auth token")
            return
        try:
            request = json.loads(text) if text else {}
        except ValueError:
            self.error(400, "invalid JSON body")
            return
        with STATE.lock:
            space = STATE.namespaces.setdefault(space_name, {})
            try:
                result = run(command, space, request)
            except KeyError:
                self.error(404, f"unknown command {command}")
                return
            except (ValueError, TypeError, AttributeError) as error:
                self.error(400, str(error))
                return
        self.send(200, {"result": result})


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", default="test-token")
    args = parser.parse_args()
    Handler.token = args.token
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
