import json
import os
import signal
import time
import uuid

import pytest

import _kova
from conftest import decisions, engine_config, facts, script_graph_add


@pytest.fixture
def engine(services):
    return _kova.PyMemoryEngine(engine_config(services))


# ---- construction

def test_default_configuration_builds(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert _kova.PyMemoryEngine() is not None
    assert _kova.PyMemoryEngine(None) is not None
    assert (tmp_path / "kova_history.db").exists()


@pytest.mark.parametrize("config_json, message", [
    ("", "Invalid config: "),
    ("{", "Invalid config: "),
    ('{"llm": {"model": "m"}}', "Invalid config: missing field `base_url`"),
    ('{"llm": 1, "llm": 2}', "Invalid config: "),
    ('{"vector": {"provider": "Flat"}}', "Configuration error: unknown vector store provider: Flat"),
    ('{"vector": {"provider": "upstash"}}', "Configuration error: upstash_url is required"),
    ('{"graph": {"provider": "kuzu"}}', "Configuration error: kuzu provider requires the `kuzu` feature"),
])
def test_bad_configuration(config_json, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as raised:
        _kova.PyMemoryEngine(config_json)
    assert str(raised.value).startswith(message)


def test_config_must_be_a_str():
    with pytest.raises(TypeError):
        _kova.PyMemoryEngine(5)


# ---- raw add and the record operations

def test_raw_add_get_update_delete_history(engine):
    added = engine.add([("system", "be kind"), ("user", "I like tea")], user_id="alice",
                       metadata='{"b": 1, "a": 2}', infer=False)
    assert repr(added) == "AddResult(count=1, relations=0)"
    change = added.results[0]
    assert (change.action, change.old_value, change.new_value) == ("ADD", None, "I like tea")
    assert repr(change) == f"MemoryActionResult(id='{change.id}', action='ADD')"

    item = engine.get(change.id)
    assert (item.text, item.user_id, item.agent_id, item.run_id) == ("I like tea", "alice", None, None)
    assert item.metadata == '{"a":2,"b":1}'
    assert item.score is None
    assert len(item.created_at) == 20 and item.created_at == item.updated_at

    assert engine.update(change.id, "I love tea") is None
    updated = engine.get(change.id)
    assert updated.text == "I love tea" and updated.created_at == item.created_at
    assert updated.metadata == item.metadata

    assert engine.delete(change.id) is None
    with pytest.raises(RuntimeError, match=f"^Not found: memory {change.id}$"):
        engine.get(change.id)
    events = engine.history(change.id)
    assert [e.action for e in events] == ["ADD", "UPDATE", "DELETE"]
    assert (events[1].old_value, events[1].new_value) == ("I like tea", "I love tea")
    assert (events[2].old_value, events[2].new_value) == ("I love tea", None)
    assert events[0].memory_id == change.id
    assert repr(events[0]) == f"MemoryEvent(id='{events[0].id}', action='ADD')"


def test_memory_ids_in_every_accepted_form(engine):
    memory_id = engine.add([("user", "x")], infer=False).results[0].id
    for form in (memory_id, memory_id.upper(), memory_id.replace("-", ""), "urn:uuid:" + memory_id):
        assert engine.get(form).id == memory_id
    with pytest.raises(RuntimeError, match="^Invalid UUID: "):
        engine.get("not-a-uuid")
    with pytest.raises(RuntimeError, match="^Not found: memory "):
        engine.get(str(uuid.uuid4()))


def test_delete_unknown_records_a_row_and_history_of_nothing_is_empty(engine):
    unknown = str(uuid.uuid4())
    assert engine.delete(unknown) is None
    events = engine.history(unknown)
    assert len(events) == 1 and events[0].action == "DELETE"
    assert events[0].old_value is None and events[0].new_value is None
    assert engine.history(str(uuid.uuid4())) == []


def test_get_all_delete_all_and_reset(engine):
    engine.add([("user", "a1"), ("user", "a2")], user_id="alice", metadata='{"kind": "work"}', infer=False)
    engine.add([("user", "b1")], user_id="bob", infer=False)
    assert [m.text for m in engine.get_all(user_id="alice")] == ["a1", "a2"]
    assert len(engine.get_all()) == 3
    assert len(engine.get_all(filters='{"kind": "work"}')) == 2
    with pytest.raises(RuntimeError, match="^Invalid filters JSON: "):
        engine.get_all(filters="{nope")
    assert engine.delete_all(user_id="alice") is None
    assert [m.text for m in engine.get_all()] == ["b1"]
    assert engine.reset() is None
    assert engine.get_all() == []


# ---- search

def test_search_by_meaning_with_scope_and_filters(engine):
    engine.add([("user", "I love green tea in the morning"), ("user", "My bicycle is red"),
                ("user", "Tea with lemon is nice")], user_id="alice", metadata='{"topic": "drinks"}', infer=False)
    engine.add([("user", "green tea")], user_id="bob", infer=False)
    found = engine.search("green tea", user_id="alice", limit=2)
    assert repr(found) == "SearchResult(count=2, relations=0)"
    assert found.memories[0].text == "I love green tea in the morning"
    assert found.memories[0].score >= found.memories[1].score
    assert isinstance(found.memories[0].score, float)
    assert len(engine.search("tea")) if False else len(engine.search("tea").memories) == 4
    assert len(engine.search("tea", limit=10, filters='{"topic": "drinks"}').memories) == 3
    assert engine.search("tea", user_id="carol").memories == []


def test_search_default_limit_and_argument_types(engine):
    engine.add([("user", f"fact number {i}") for i in range(8)], infer=False)
    assert len(engine.search("fact").memories) == 5
    with pytest.raises(TypeError):
        engine.search("fact", limit=None)
    with pytest.raises(TypeError):
        engine.search(None)
    with pytest.raises(OverflowError):
        engine.search("fact", limit=-1)


def test_llm_reranker(services):
    config = engine_config(services, reranker={"provider": "llm", "base_url": services.url("/v1"), "model": "judge"})
    engine = _kova.PyMemoryEngine(config)
    engine.add([("user", f"note {i}") for i in range(4)], infer=False)
    services.reset()
    for score in ("0.1", "0.2", "0.95"):
        services.chat(score, match="Rate the relevance")
    found = engine.search("note", limit=1)
    assert len(services.requests("/chat/completions")) == 3  # limit 1 x multiplier 3
    assert [round(m.score, 2) for m in found.memories] == [0.95]
    services.reset()
    engine.search("note", limit=1, rerank=False)
    assert services.requests("/chat/completions") == []


# ---- inferred add

def test_inferred_add_applies_decisions(services, engine):
    stored = engine.add([("user", "I like tea")], user_id="u", infer=False).results[0].id
    facts(services, "Likes green tea", "Lives in Paris")
    decisions(services,
              {"id": "0", "text": "Likes green tea", "event": "UPDATE", "old_memory": "I like tea"},
              {"id": "x", "text": "Lives in Paris", "event": "ADD"})
    added = engine.add([("user", "I like green tea and live in Paris")], user_id="u")  # infer defaults to true
    assert [(r.action, r.new_value) for r in added.results] == [("UPDATE", "Likes green tea"),
                                                                 ("ADD", "Lives in Paris")]
    assert added.results[0].id == stored
    assert engine.get(stored).text == "Likes green tea"
    assert engine.get(stored).created_at != ""  # the update kept the creation time


def test_inferred_add_parse_failure(services, engine):
    facts(services, "x")
    services.chat("not json", match="smart memory manager")
    with pytest.raises(RuntimeError, match="^Serialization error: Failed to parse memory update response: "):
        engine.add([("user", "x")], user_id="u", infer=None)
    assert engine.get_all() == []


# ---- graph memory

def test_graph_relations_in_add_and_search(services):
    engine = _kova.PyMemoryEngine(engine_config(services, graph=True))
    script_graph_add(services)
    added = engine.add([("user", "I work at Acme")], user_id="u", infer=False)
    assert repr(added.relations[0]) == "GraphRelation(USER -[works_at]-> Acme)"
    services.chat(json.dumps({"entities": [{"entity": "Acme", "entity_type": "Organization"}]}),
                  match="extracts entities")
    found = engine.search("Who works at Acme?", user_id="u")
    assert [(r.source, r.relationship, r.destination) for r in found.relations] == [("USER", "works_at", "Acme")]


# ---- arguments

@pytest.mark.parametrize("messages, error", [
    ("hello", TypeError),
    ([["user", "hi"]], TypeError),
    ([("user", "hi", "extra")], ValueError),
    ([("user", 5)], TypeError),
    (5, TypeError),
])
def test_message_argument_rules(engine, messages, error):
    with pytest.raises(error):
        engine.add(messages, infer=False)
    assert engine.get_all() == []


def test_tuple_length_message(engine):
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        engine.add([("a", "b", "c")], infer=False)


def test_binding_errors_win_over_conversion_errors(engine):
    with pytest.raises(TypeError):
        engine.add([("user", "x")], metadata="{bad json", infer="yes")
    with pytest.raises(RuntimeError, match="^Invalid metadata JSON: "):
        engine.add([("user", "x")], metadata="{bad json", infer=False)
    assert engine.get_all() == []
    with pytest.raises(TypeError):
        engine.update("not-a-uuid", None)


def test_keywords_and_positions(engine):
    result = engine.add(messages=[("user", "kw")], user_id="u", infer=False)
    memory_id = result.results[0].id
    assert engine.get(memory_id=memory_id).text == "kw"
    engine.update(memory_id, new_text="kw2")
    assert engine.get(memory_id).text == "kw2"
    with pytest.raises(TypeError):
        engine.reset(1)


# ---- result classes

def test_result_classes_are_read_only_and_not_constructible(engine):
    added = engine.add([("user", "it's mine")], infer=False)
    item = engine.get(added.results[0].id)
    assert repr(item) == f"MemoryItem(id='{item.id}', text='it's mine')"
    with pytest.raises(AttributeError):
        item.text = "changed"
    with pytest.raises(AttributeError):
        item.extra = 1
    for cls in (_kova.PyMemoryItem, _kova.PyMemoryActionResult, _kova.PyGraphRelation, _kova.PyAddResult,
                _kova.PySearchResult, _kova.PyMemoryEvent):
        with pytest.raises(TypeError):
            cls()
    first, second = added.results, added.results
    assert first is not second and first[0] is not second[0]
    first.clear()
    assert len(added.results) == 1
    assert item.metadata == "null"


def test_engine_errors_are_plain_runtime_errors(engine):
    with pytest.raises(RuntimeError) as raised:
        engine.get(str(uuid.uuid4()))
    assert type(raised.value) is RuntimeError


# ---- fork

def run_in_fork(child):
    """Runs `child` in a forked process; returns its exit code (killed after 30 s)."""
    pid = os.fork()
    if pid == 0:
        try:
            code = child()
        except BaseException:
            code = 3
        os._exit(code)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def test_an_engine_from_before_fork_refuses_calls_in_the_child(services):
    engine = _kova.PyMemoryEngine(engine_config(services))
    engine.add([("user", "I like tea")], user_id="u", infer=False)
    assert len(engine.get_all()) == 1  # work that once left the child waiting forever

    def child():
        try:
            engine.get_all()
            return 1
        except RuntimeError as error:
            if str(error) != "engine was created in another process; create a new one after fork":
                return 2
        fresh = _kova.PyMemoryEngine(engine_config(services))
        fresh.add([("user", "I like coffee")], user_id="u", infer=False)
        return 0 if [m.text for m in fresh.get_all()] == ["I like coffee"] else 4

    assert run_in_fork(child) == 0
    assert [m.text for m in engine.get_all()] == ["I like tea"]  # the parent's engine is untouched
