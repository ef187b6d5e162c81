"""Faults of the model services and of the SQLite files, met by each
operation: every one ends as a clear error (or succeeds where the operation
does not need what failed), nothing crashes or hangs, and afterwards the
memories and their history agree with what the call reported."""

import json
import re
import socket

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
