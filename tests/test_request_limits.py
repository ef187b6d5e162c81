"""Opt-in limits on model requests: a time limit that ends a stalled call,
and retries of busy or failing endpoints."""

import json
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _kova
from conftest import engine_config


def limited(services, **embedding):
    config = json.loads(engine_config(services))
    config["embedding"].update(embedding)
    return _kova.PyMemoryEngine(json.dumps(config))


def test_a_stalled_model_call_ends_at_its_time_limit(services):
    engine = limited(services, timeout_s=0.3, max_retries=2)
    services.reply("embeddings", 200, {"data": []}, delay_ms=3000)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^HTTP error: POST .*/v1/embeddings: timed out after 0.3 s$") as raised:
        engine.add([("user", "I like tea")], infer=False)
    assert time.monotonic() - start < 2
    assert raised.value.kind == "http"
    assert len(services.requests("/embeddings")) == 1  # a time-out is not retried
    assert engine.get_all() == []


def test_busy_endpoints_are_retried_when_asked(services):
    engine = limited(services, max_retries=2)
    services.reply("embeddings", 503, {"error": "busy"})
    services.reply("embeddings", 429, {"error": "slow down"}, headers={"Retry-After": "1"})
    added = engine.add([("user", "I like tea")], infer=False)
    assert [r.new_value for r in added.results] == ["I like tea"]
    assert len(services.requests("/embeddings")) == 3

    without = limited(services)
    services.reply("embeddings", 503, {"error": "busy"})
    with pytest.raises(RuntimeError, match="^Embedding error: HTTP 503 Service Unavailable"):
        without.add([("user", "x")], infer=False)


def test_ctrl_c_ends_a_waiting_call_and_the_engine_stays_usable(services):
    # The first embedding request is never answered on its own. The sync
    # class holds the GIL while it waits, so Ctrl-C comes from outside, as
    # from a terminal.
    services.reply("embeddings", 200, {"data": []}, hold=True)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time
        import _kova
        engine = _kova.PyMemoryEngine({engine_config(services)!r})
        print("waiting", flush=True)
        started = time.monotonic()
        try:
            engine.search("tea", user_id="u")
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted after", round(time.monotonic() - started, 1))
        print(len(engine.add([("user", "I like tea")], user_id="u", infer=False).results))
        print(len(engine.search("tea", user_id="u").memories))
        """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "waiting\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    interrupted, added, found = out.splitlines()
    assert interrupted.startswith("interrupted after ") and float(interrupted.split()[-1]) < 5
    assert (added, found) == ("1", "1")
    # The interrupted request was given up, not left to run on.
    assert services.requests("/embeddings")[0].get("abandoned")


@pytest.mark.parametrize("wire, error", [
    ({"wire": "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le"}, "the reply ended inside its headers"),
    ({"wire": "HTTP/1.1 200 OK\r\nX-Big: ", "pad": 20_000_000, "wire_end": "\r\nContent-Length: 2\r\n\r\n{}"},
     "reply headers too large"),
    ({"wire": "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"data\": ["}, "transfer closed with 40 bytes remaining to read"),
])
def test_broken_replies_are_reported_as_what_they_are(services, wire, error):
    engine = limited(services)
    services.reply("embeddings", 200, "", **wire)
    with pytest.raises(RuntimeError) as raised:
        engine.add([("user", "I like tea")], infer=False)
    assert str(raised.value) == f"HTTP error: POST {services.url('/v1/embeddings')}: {error}"
    assert engine.get_all() == []
