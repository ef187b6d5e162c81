"""Opt-in limits on model requests: a time limit that ends a stalled call,
and retries of busy or failing endpoints."""

import json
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
