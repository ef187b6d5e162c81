"""Faults of the model services and of the SQLite files, met by each
operation: every one ends as a clear error (or succeeds where the operation
does not need what failed), nothing crashes or hangs, and afterwards the
memories and their history agree with what the call reported."""

import json
import os
import pathlib
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile

import pytest

import _kova
from conftest import decisions, engine_config, facts


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}/v1"


def fault_config(services, base_url=None, **extra):
    config = json.loads(engine_config(services, **extra))
    for section in ("llm", "embedding"):
        config[section].update(timeout_s=1, max_retries=0)
        if base_url:
            config[section]["base_url"] = base_url
    return json.dumps(config)


def state(engine, seeded):
    """What a caller can see: every memory's text, and the seeded memory's history."""
    memories = sorted((m.id, m.text) for m in engine.get_all(user_id="u"))
    return memories, [(e.action, e.old_value, e.new_value) for e in engine.history(seeded)]


# Each operation and the service its first model request goes to.
def add_raw(engine, seeded, services):
    return engine.add([("user", "I play chess")], user_id="u", infer=False)


def add_inferred(engine, seeded, services):
    return engine.add([("user", "I play chess")], user_id="u")


def search(engine, seeded, services):
    return engine.search("tea", user_id="u")


def update(engine, seeded, services):
    return engine.update(seeded, "I like green tea")


OPERATIONS = {add_raw: "embeddings", add_inferred: "chat", search: "embeddings", update: "embeddings"}

CUT_CHUNKED = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"data\": [1, 2, "
TEN_MB = 10 * 1024 * 1024

# name: (queued reply, or None for a server that is not there; the error's
# kind and text when the reply has a bad status; otherwise the transport or
# decoding error's kind and text). "{what}" is "Embedding" or "LLM".
FAULTS = {
    "connection refused": (None, "http", r"HTTP error: POST \S+: Failed to connect to 127.0.0.1 port \d+ after \d+ ms: Couldn't connect to server"),
    "reset before the status line": ({"wire": "", "abort": True}, "http", r"HTTP error: POST \S+: Recv failure: Connection reset by peer"),
    "reset mid-body": ({"wire": "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\": [", "abort": True},
                       "http", r"HTTP error: POST \S+: Recv failure: Connection reset by peer"),
    "a body of one byte per second": ({"body": {"data": []}, "trickle_ms": 1000}, "http", r"HTTP error: POST \S+: timed out after 1 s"),
    "a cut chunked body": ({"wire": CUT_CHUNKED}, "http", r"HTTP error: POST \S+: transfer closed with outstanding read data remaining"),
    "a 10 MB body": ({"wire": f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {TEN_MB}\r\n\r\n",
                      "pad": TEN_MB}, "http", r"HTTP error: error decoding response body: .{0,600}$"),
    "invalid UTF-8": ({"status": 200, "body": "{\"data\": [{\"embedding\": \"\xff\xfe\"}], \"choices\": \"\xff\"}",
                       "raw": True, "latin1": True}, "http", r"HTTP error: error decoding response body: "),
    "a wrong content type": ({"status": 200, "body": "<html><body>Gateway</body></html>", "raw": True},
                             "http", r"HTTP error: error decoding response body: "),
    "a stall": ({"body": {"data": []}, "delay_ms": 30000}, "http", r"HTTP error: POST \S+: timed out after 1 s"),
    "429 with Retry-After": ({"status": 429, "body": {"error": "slow down"}, "headers": {"Retry-After": "1"}},
                             None, r"{what} error: HTTP 429 Too Many Requests: \{\"error\": \"slow down\"\}"),
    "500": ({"status": 500, "body": {"error": "boom"}}, None, r"{what} error: HTTP 500 Internal Server Error: "),
    "503": ({"status": 503, "body": {"error": "busy"}}, None, r"{what} error: HTTP 503 Service Unavailable: "),
}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("operation", OPERATIONS, ids=lambda op: op.__name__)
def test_model_service_faults(services, tmp_path, operation, fault):
    reply, kind, error = FAULTS[fault]
    reply = dict(reply or {})
    path = tmp_path / "kova.db"
    durable = {"vector": {"path": str(path)}, "history": {"db_path": str(path)}}
    seeding = _kova.PyMemoryEngine(fault_config(services, **durable))
    seeded = seeding.add([("user", "I like tea")], user_id="u", infer=False).results[0].id
    seeding.update(seeded, "I like black tea")
    del seeding

    engine = _kova.PyMemoryEngine(fault_config(services, None if reply else closed_port_url(), **durable))
    before = state(engine, seeded)
    service = OPERATIONS[operation]
    if reply:
        services.reply(service, reply.pop("status", 200), reply.pop("body", ""), **reply)
    with pytest.raises(RuntimeError) as raised:
        operation(engine, seeded, services)
    what = "Embedding" if service == "embeddings" else "LLM"
    assert raised.value.kind == (kind or what.lower())
    assert re.match(error.replace("{what}", what), str(raised.value), re.S), str(raised.value)[:300]
    assert state(engine, seeded) == before

    # The engine still works once the service is well again.
    if reply:
        facts(services, "Plays chess")
        decisions(services, {"id": "0", "text": "Plays chess", "event": "ADD"})
        operation(engine, seeded, services)



# The engine runs in a child process, so that the fault can be its own (a
# file size limit, or a user that may not write the file) and a lock can be
# held by another process. It says "ready" with its state, runs every
# operation once the fault is in place, and reads its state again once the
# fault is gone.
SQLITE_CHILD = """
import json, os, resource, signal
if os.environ.get("RUN_AS"):
    os.setgid(int(os.environ["RUN_AS"]))
    os.setuid(int(os.environ["RUN_AS"]))
try:
    engine = _kova.PyMemoryEngine(CONFIG)
except RuntimeError as error:
    print(json.dumps({"open": [error.kind, str(error)]}), flush=True)
    sys.exit(0)
seeded = os.environ.get("SEEDED")
if not seeded:
    seeded = engine.add([("user", "I like tea")], user_id="u", infer=False).results[0].id
    engine.update(seeded, "I like black tea")

def state():
    return [sorted(m.text for m in engine.get_all(user_id="u")),
            [[e.action, e.old_value, e.new_value] for e in engine.history(seeded)]]

operations = {
    "add_raw": lambda: engine.add([("user", "I play chess")], user_id="u", infer=False),
    "add_inferred": lambda: engine.add([("user", "I play go")], user_id="u"),
    "update": lambda: engine.update(seeded, "I like green tea"),
    "delete": lambda: engine.delete(seeded),
    "history": lambda: engine.history(seeded),
    "search": lambda: engine.search("tea", user_id="u"),
}
print(json.dumps(state()), flush=True)
sys.stdin.readline()
if FAULT == "full":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead of killing us
    resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.RLIM_INFINITY))
outcomes = {}
for name, operation in operations.items():
    try:
        operation()
        outcomes[name] = None
    except RuntimeError as error:
        outcomes[name] = [error.kind, str(error)]
print(json.dumps(outcomes), flush=True)
sys.stdin.readline()
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(state()), flush=True)
"""

LOCKER = """
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()
"""

# name: what every write's error says.
SQLITE_FAULTS = {
    "locked by another process": r"database is locked",
    "read-only": r"attempt to write a readonly database",
    "full": r"disk I/O error|database or disk is full",
}
LAYOUTS = {"history file": False, "index and history in one file": True}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("fault", SQLITE_FAULTS)
def test_sqlite_faults(services, tmp_path_factory, fault, layout):
    directory = tmp_path_factory.mktemp("faults")
    path = directory / "kova.db"
    config = json.loads(fault_config(services))
    config["history"] = {"db_path": str(path)}
    if LAYOUTS[layout]:
        config["vector"] = {"path": str(path)}
    config = json.dumps(config)

    env = {}
    if fault == "read-only":
        # Written before the engine opens it, then made read-only; root may
        # write anything, so the child then gives up root before it opens it.
        seeding = _kova.PyMemoryEngine(config)
        env["SEEDED"] = seeding.add([("user", "I like tea")], user_id="u", infer=False).results[0].id
        seeding.update(env["SEEDED"], "I like black tea")
        del seeding
        for f in directory.iterdir():
            f.chmod(0o444)
        directory.chmod(0o555)
        if os.geteuid() == 0:
            env["RUN_AS"] = "65534"
            for parent in directory.parents:
                if str(parent).startswith(tempfile.gettempdir()) and parent != pathlib.Path(tempfile.gettempdir()):
                    parent.chmod(0o755)
    facts(services, "Plays go")
    decisions(services, {"id": "0", "text": "Plays go", "event": "ADD"})

    prelude = f"import json, sys\nimport _kova\nCONFIG = {config!r}\nFAULT = {fault!r}\n"
    child = subprocess.Popen([sys.executable, "-c", prelude + SQLITE_CHILD], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, **env})
    locker = None
    try:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        before = json.loads(line)
        if "open" in before:
            # A durable index must be able to write its file: it refuses at once.
            assert (fault, LAYOUTS[layout]) == ("read-only", True)
            assert before["open"] == ["vector_store", f"Vector store error: {path}: Permission denied"]
            return
        if fault == "locked by another process":
            locker = subprocess.Popen([sys.executable, "-c", LOCKER, str(path)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            assert locker.stdout.readline() == "locked\n"
        child.stdin.write("go\n")
        child.stdin.flush()
        outcomes = json.loads(child.stdout.readline())
        if locker:
            locker.stdin.close()
            locker.wait(timeout=10)
        child.stdin.write("lifted\n")
        child.stdin.flush()
        after = json.loads(child.stdout.readline())
        assert child.wait(timeout=30) == 0, child.stderr.read()
    finally:
        for process in (child, locker):
            if process and process.poll() is None:
                process.kill()
                process.wait()

    for name, outcome in outcomes.items():
        if name in ("history", "search") and outcome is None:
            continue  # reads need no write
        if name == "update" and not before[0]:
            # A restarted engine with its index in memory has no memory to update.
            assert outcome[0] == "not_found"
            continue
        assert outcome is not None, f"{name} succeeded despite the fault"
        kind, text = outcome
        assert kind in ("sqlite", "vector_store"), outcome
        assert re.search(SQLITE_FAULTS[fault], text), outcome
    # Nothing a failed call did remains.
    assert after == before
    assert before[1] == [["ADD", None, "I like tea"], ["UPDATE", "I like tea", "I like black tea"]]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_an_add_refused_part_way_keeps_what_came_before(services, tmp_path, layout):
    # The history refuses the third of four messages: the first two stay,
    # each with its row, and the third and fourth leave nothing.
    path = tmp_path / "kova.db"
    config = json.loads(engine_config(services))
    config["history"] = {"db_path": str(path)}
    if LAYOUTS[layout]:
        config["vector"] = {"path": str(path)}
    engine = _kova.PyMemoryEngine(json.dumps(config))
    engine.add([("user", "warm-up")], user_id="w", infer=False)  # the table exists from here on
    with sqlite3.connect(path) as db:
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON memory_history WHEN NEW.new_value = 'third' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
    with pytest.raises(RuntimeError, match="refused by the test"):
        engine.add([("user", t) for t in ("first", "second", "third", "fourth")], user_id="u", infer=False)
    kept = engine.get_all(user_id="u")
    assert sorted(m.text for m in kept) == ["first", "second"]
    for memory in kept:
        assert [(e.action, e.new_value) for e in engine.history(memory.id)] == [("ADD", memory.text)]
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT new_value FROM memory_history ORDER BY rowid").fetchall()
    assert [r[0] for r in rows] == ["warm-up", "first", "second"]
