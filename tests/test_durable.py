"""Durable embedded stores: memories kept in an SQLite file survive the
engine, a restart and a kill -9, and agree with their history."""

import json
import random
import sqlite3
import subprocess
import sys
import time

import pytest

import _kova
from conftest import SUPPORT, engine_config, script_graph_add


def durable_config(services, path, **extra):
    config = json.loads(engine_config(services, **extra))
    config["vector"] = {"path": str(path)}
    config["history"] = {"db_path": str(path)}
    return json.dumps(config)


def test_memories_and_history_survive_the_engine(services, tmp_path):
    path = tmp_path / "kova.db"
    engine = _kova.PyMemoryEngine(durable_config(services, path))
    kept, edited, dropped = (r.id for r in engine.add(
        [("user", "I like tea"), ("user", "I live in Porto"), ("user", "I have a cat")],
        user_id="alice", metadata='{"topic": "life"}', infer=False).results)
    engine.update(edited, "I live in Lisbon")
    engine.delete(dropped)
    del engine

    engine = _kova.PyMemoryEngine(durable_config(services, path))
    items = {m.id: m for m in engine.get_all(user_id="alice")}
    assert {i: m.text for i, m in items.items()} == {kept: "I like tea", edited: "I live in Lisbon"}
    assert json.loads(items[kept].metadata) == {"topic": "life"}
    assert engine.search("Lisbon", user_id="alice", limit=1).memories[0].id == edited
    assert engine.search("tea", user_id="bob").memories == []
    assert [e.action for e in engine.history(edited)] == ["ADD", "UPDATE"]
    assert [e.action for e in engine.history(dropped)] == ["ADD", "DELETE"]

    engine.reset()
    del engine
    engine = _kova.PyMemoryEngine(durable_config(services, path))
    assert engine.get_all(user_id="alice") == []
    assert engine.history(kept) == []


def test_without_a_path_nothing_is_written(services, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    engine = _kova.PyMemoryEngine(engine_config(services))
    engine.add([("user", "I like tea")], user_id="alice", infer=False)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("vector, message", [
    ({"path": ""}, 'Configuration error: vector.path must name a file, not ""'),
    ({"path": ":memory:"}, 'Configuration error: vector.path must name a file, not ":memory:"'),
    ({"path": "x.db", "provider": "upstash"}, 'Configuration error: vector.path applies to the "flat" provider only'),
    ({"path": "/nonexistent-dir/x.db"}, "Vector store error: /nonexistent-dir/x.db: No such file or directory"),
])
def test_bad_paths_are_refused(services, tmp_path, monkeypatch, vector, message):
    monkeypatch.chdir(tmp_path)
    config = json.loads(engine_config(services))
    config["vector"] = vector
    with pytest.raises(RuntimeError) as error:
        _kova.PyMemoryEngine(json.dumps(config))
    assert str(error.value) == message


def test_one_engine_per_file_in_this_process_and_others(services, tmp_path):
    path = tmp_path / "kova.db"
    config = durable_config(services, path)
    engine = _kova.PyMemoryEngine(config)
    expected = f"Vector store error: {path} is already open in another engine (in this process or another)"
    with pytest.raises(RuntimeError) as error:
        _kova.PyMemoryEngine(config)
    assert str(error.value) == expected
    other = subprocess.run([sys.executable, "-c", "import _kova, sys; _kova.PyMemoryEngine(sys.argv[1])", config],
                           capture_output=True, text=True)
    assert other.returncode != 0
    assert expected in other.stderr
    del engine
    assert _kova.PyMemoryEngine(config) is not None


def test_graph_survives_the_engine(services, tmp_path):
    path = tmp_path / "kova.db"
    config = json.loads(durable_config(services, path, graph=True))
    config["graph"]["path"] = str(path)
    script_graph_add(services)
    engine = _kova.PyMemoryEngine(json.dumps(config))
    added = engine.add([("user", "I work at Acme")], user_id="u", infer=False)
    assert [(r.source, r.relationship, r.destination) for r in added.relations] == [("USER", "works_at", "Acme")]
    del engine
    engine = _kova.PyMemoryEngine(json.dumps(config))
    services.chat(json.dumps({"entities": [{"entity": "Acme", "entity_type": "Organization"}]}),
                  match="extracts entities")
    found = engine.search("Who works at Acme?", user_id="u")
    assert [(r.source, r.relationship, r.destination) for r in found.relations] == [("USER", "works_at", "Acme")]


def test_index_and_history_agree_after_kill_9(services, tmp_path):
    path = tmp_path / "kova.db"
    config = durable_config(services, path)
    rng = random.Random(7)
    for round_ in range(50):
        child = subprocess.Popen([sys.executable, str(SUPPORT.parent / "churn.py"), config, str(round_)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "open\n"
        time.sleep(rng.uniform(0.0, 0.15))
        child.kill()
        child.wait()

        last = {}
        with sqlite3.connect(path) as db:
            for memory_id, action, new_value in db.execute(
                    "SELECT memory_id, action, new_value FROM memory_history ORDER BY rowid"):
                last[memory_id] = (action, new_value)
        expected = {i: value for i, (action, value) in last.items() if action in ("ADD", "UPDATE")}
        engine = _kova.PyMemoryEngine(config)
        assert {m.id: m.text for m in engine.get_all(user_id="alice")} == expected, f"round {round_}"
        del engine
    assert len(last) > 50  # the rounds did real work
