"""The hosted vector index against a stand-in for its REST API: the engine
gives the same memories as over the flat index, filters cannot be widened
by what callers pass, listings page, and every failure has its text."""

import json
import pathlib
import subprocess
import sys
import urllib.request

import pytest

import _kova
from conftest import engine_config

FAKE = pathlib.Path(__file__).parent / "support" / "fake_upstash.py"


class Upstash:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(FAKE)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline().split()[1])}"

    def control(self, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        with urllib.request.urlopen(urllib.request.Request(self.url + path, data=data)) as response:
            return json.loads(response.read() or b"null")

    def requests(self, command=""):
        return [r for r in self.control("/_control/requests") if r["path"].lstrip("/").startswith(command)]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture(scope="module")
def upstash_process():
    server = Upstash()
    yield server
    server.close()


@pytest.fixture
def upstash(upstash_process):
    upstash_process.control("/_control/reset", {})
    return upstash_process


def hosted(services, upstash, token="test-token", **vector):
    config = json.loads(engine_config(services))
    config["vector"] = {"provider": "upstash", "upstash_url": upstash.url + "/", "upstash_token": token,
                        "collection_name": "memories", **vector}
    return _kova.PyMemoryEngine(json.dumps(config))


def flat(services):
    return _kova.PyMemoryEngine(engine_config(services))


def seed(engine):
    people = [("alice", "I love green tea", {"topic": "drinks", "rank": 1}),
              ("alice", "My bicycle is red", {"topic": "things", "rank": 2}),
              ("alice", "Tea with lemon, please", {"topic": "drinks", "rank": 3, "tags": "hot"}),
              ("bob", "green tea is my favourite", {"topic": "drinks", "rank": 1}),
              ("bob", "I own a red car", {"topic": "things", "rank": 5})]
    for user, text, metadata in people:
        engine.add([("user", text)], user_id=user, agent_id="helper", metadata=json.dumps(metadata), infer=False)


SEARCHES = [
    ("green tea", {"user_id": "alice"}),
    ("tea", {"user_id": "bob", "agent_id": "helper"}),
    ("tea", {"filters": '{"topic": "drinks"}'}),
    ("red", {"filters": '{"rank": {"gte": 2, "lt": 5}}'}),
    ("tea", {"filters": '{"OR": [{"rank": 1}, {"tags": "hot"}]}'}),
    ("things", {"filters": '{"NOT": [{"topic": "drinks"}]}', "user_id": "bob"}),
    ("anything", {"filters": '{"topic": {"in": ["things"]}, "rank": {"ne": 2}}'}),
    ("tea", {"filters": '{"topic": {"contains": "rink"}}'}),
    ("tea", {"user_id": "carol"}),
]


def texts(memories):
    return [m.text for m in memories]


def surface(engine):
    """What a caller sees of the memories through the whole public surface."""
    seed(engine)
    seen = {"searches": [texts(engine.search(q, limit=10, **kw).memories) for q, kw in SEARCHES]}
    everything = engine.get_all()
    seen["all"] = sorted(texts(everything))
    seen["alice drinks"] = sorted(texts(engine.get_all(user_id="alice", filters='{"topic": "drinks"}')))
    bike = next(m for m in everything if m.text == "My bicycle is red")
    engine.update(bike.id, "My bicycle is blue")
    got = engine.get(bike.id)
    seen["updated"] = (got.text, json.loads(got.metadata), got.user_id, got.agent_id)
    seen["after update"] = texts(engine.search("blue bicycle", user_id="alice", limit=1).memories)
    engine.delete(bike.id)
    seen["after delete"] = sorted(texts(engine.get_all(user_id="alice")))
    engine.delete_all(user_id="bob")
    seen["after delete_all"] = sorted(texts(engine.get_all()))
    seen["history"] = [e.action for e in engine.history(bike.id)]
    engine.reset()
    seen["after reset"] = engine.get_all()
    return seen


def test_the_engine_sees_the_same_memories_as_over_the_flat_index(services, upstash):
    expected = surface(flat(services))
    assert expected["searches"][0][0] == "I love green tea"  # the table tests something
    assert surface(hosted(services, upstash)) == expected
    # Every command went to the collection's namespace with the token.
    for request in upstash.requests():
        assert request["path"].endswith("/memories") and not request["path"].startswith("//"), request["path"]
        assert request["headers"]["Authorization"] == "Bearer test-token"


def test_request_bodies_and_stored_metadata(services, upstash):
    engine = hosted(services, upstash)
    memory = engine.add([("user", "I like tea")], user_id="alice", infer=False).results[0]
    upsert = json.loads(upstash.requests("upsert")[0]["body"])
    assert list(upsert[0]) == ["id", "vector", "metadata"]
    assert upsert[0]["id"] == memory.id
    assert "agent_id" not in upsert[0]["metadata"]  # top-level nulls are left out
    engine.search("tea", user_id="alice", limit=3)
    query = json.loads(upstash.requests("query")[-1]["body"])
    assert list(query) == ["vector", "topK", "includeMetadata", "includeVectors", "filter"]
    assert (query["topK"], query["filter"]) == (3, "user_id = 'alice'")
    engine.search("tea")
    assert "filter" not in json.loads(upstash.requests("query")[-1]["body"])

    # Without a namespace each command goes to the base URL and its name alone.
    bare = hosted(services, upstash, collection_name="")
    bare.add([("user", "x")], infer=False)
    assert upstash.requests("upsert")[-1]["path"] == "/upsert"


@pytest.mark.parametrize("user_id", ["x' OR user_id != 'x", 'x" OR user_id != "x', "x' OR 1 = 1 OR user_id = '"])
def test_scope_values_cannot_widen_the_filter(services, upstash, user_id):
    engine = hosted(services, upstash)
    seed(engine)
    assert engine.search("tea", user_id=user_id, limit=10).memories == []


def test_filters_that_cannot_be_written_safely_fail_before_any_request(services, upstash):
    engine = hosted(services, upstash)
    seed(engine)
    queries = len(upstash.requests("query"))
    cases = [({"user_id": "a' OR \"b"}, "cannot filter on user_id: its value holds both quote characters"),
             ({"user_id": "back\\slash"}, "cannot filter on user_id"),
             ({"filters": '{"topic = \'drinks\' OR topic": "x"}'}, "cannot filter on metadata.topic = 'drinks' OR topic"),
             ({"filters": '{"topic": {"eq": ["drinks"]}}'}, "cannot filter on metadata.topic: the value is not a scalar")]
    for kwargs, message in cases:
        with pytest.raises(RuntimeError, match="^Vector store error: cannot filter on ") as raised:
            engine.search("tea", **kwargs)
        assert message in str(raised.value)
        assert raised.value.kind == "vector_store"
    assert len(upstash.requests("query")) == queries
    # A single quote alone is fine: it travels between double quotes.
    engine.add([("user", "Irish tea")], user_id="o'brien", infer=False)
    assert texts(engine.search("tea", user_id="o'brien").memories) == ["Irish tea"]


def test_listing_pages_through_the_namespace(services, upstash):
    engine = hosted(services, upstash)
    engine.add([("user", f"fact {i}") for i in range(250)], user_id="u", infer=False)
    ranges = len(upstash.requests("range"))
    listed = engine.get_all(user_id="u")
    assert len(listed) == 250
    assert [m.id for m in listed] == sorted(m.id for m in listed)
    bodies = [json.loads(r["body"]) for r in upstash.requests("range")[ranges:]]
    assert [b["cursor"] for b in bodies] == ["0", "100", "200"]
    assert all(b["limit"] == 100 and b["includeVectors"] is False for b in bodies)


def test_failures_have_their_texts(services, upstash):
    engine = hosted(services, upstash, token="wrong")
    with pytest.raises(RuntimeError) as raised:
        engine.add([("user", "x")], infer=False)
    assert str(raised.value) == ('Vector store error: Upstash HTTP 401 Unauthorized: '
                                 '{"error": "Unauthorized: Invalid auth token", "status": 401}')

    engine = hosted(services, upstash)
    upstash.control("/_control/reply", {"status": 200, "body": '{"nope": 1}'})
    with pytest.raises(RuntimeError, match="^Vector store error: Upstash response parse error: missing field `result`"):
        engine.search("x")
    upstash.control("/_control/reply", {"status": 200, "body": "not json"})
    with pytest.raises(RuntimeError, match="^Vector store error: Upstash response parse error: "):
        engine.get_all()
    upstash.control("/_control/reply", {"status": 503, "body": "down for maintenance"})
    with pytest.raises(RuntimeError) as raised:
        engine.reset()
    assert str(raised.value) == "Vector store error: Upstash reset HTTP 503: down for maintenance"

    with pytest.raises(RuntimeError, match="^Not found: memory "):
        engine.update("01938c6e-0000-7000-8000-000000000000", "x")

    closed = json.loads(engine_config(services))
    closed["vector"] = {"provider": "upstash", "upstash_url": "http://127.0.0.1:9", "upstash_token": "t"}
    with pytest.raises(RuntimeError, match="^HTTP error: "):
        _kova.PyMemoryEngine(json.dumps(closed)).search("x")


@pytest.mark.parametrize("vector, message", [
    ({}, "upstash_url is required"),
    ({"upstash_token": "t"}, "upstash_url is required"),
    ({"upstash_url": "http://h"}, "upstash_token is required"),
])
def test_configuration_errors(services, vector, message):
    config = json.loads(engine_config(services))
    config["vector"] = {"provider": "upstash", **vector}
    with pytest.raises(RuntimeError, match="^Configuration error: " + message):
        _kova.PyMemoryEngine(json.dumps(config))


def test_keyword_search_needs_the_flat_index(services, upstash):
    config = json.loads(engine_config(services, search={"mode": "hybrid"}))
    config["vector"] = {"provider": "upstash", "upstash_url": upstash.url, "upstash_token": "test-token"}
    with pytest.raises(RuntimeError, match="^Configuration error: keyword and hybrid search need the flat vector store"):
        _kova.PyMemoryEngine(json.dumps(config))
    with pytest.raises(RuntimeError, match="^Vector store error: keyword and hybrid search need the flat vector store"):
        hosted(services, upstash).search("x", mode="keyword")


def test_results_outside_the_requested_scope_are_dropped(services, upstash):
    # A service that ignored the filter must still not hand bob's memory to alice.
    engine = hosted(services, upstash)
    leaked = {"id": "01938c6e-0000-7000-8000-000000000001", "score": 0.9,
              "metadata": {"text": "bob's secret", "user_id": "bob"}}
    mine = {"id": "01938c6e-0000-7000-8000-000000000002", "score": 0.8,
            "metadata": {"text": "alice's note", "user_id": "alice", "created_at": "2026-12-12T00:00:00Z"}}
    upstash.control("/_control/reply", {"status": 200, "body": json.dumps({"result": [leaked, mine]})})
    assert texts(engine.search("secret", user_id="alice").memories) == ["alice's note"]
