"""The kova package: what a Python developer touches."""

import json
import os
import pathlib
import socket
import subprocess
import sys
from datetime import timezone

import pytest

import kova
from conftest import decisions, engine_config, facts

ROOT = pathlib.Path(__file__).parent.parent


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A data directory of the test's own, and no key from the real environment."""
    monkeypatch.setenv("KOVA_HOME", str(tmp_path / "home"))
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    monkeypatch.delenv("OPENAI_BASE_URL", raising=False)
    return tmp_path / "home"


@pytest.fixture
def config(services):
    return json.loads(engine_config(services))


@pytest.mark.parametrize("messages", [
    "I like tea",
    [{"role": "system", "content": "be brief"}, {"role": "user", "content": "I like tea"}],
    [("user", "I like tea")],
    ["I like tea"],
])
def test_add_takes_what_users_have_at_hand(home, config, messages):
    with kova.Memory(config, in_memory=True) as memory:
        added = memory.add(messages, user_id="alice", infer=False)
        assert [(c.action, c.new_value) for c in added.changes] == [("ADD", "I like tea")]
        assert [m.text for m in memory.get_all(user_id="alice")] == ["I like tea"]


def test_messages_that_cannot_be_read_are_refused(home, config):
    with kova.Memory(config, in_memory=True) as memory:
        with pytest.raises(ValueError, match="lacks 'content'"):
            memory.add([{"role": "user"}], infer=False)
        with pytest.raises(ValueError):
            memory.add([("user", "hi", "extra")], infer=False)  # type: ignore[list-item]
        assert memory.get_all() == []


def test_metadata_filters_and_timestamps_are_python_values(home, config):
    with kova.Memory(config, in_memory=True) as memory:
        first, second = (c.id for c in memory.add(["I like tea", "I like coffee"], user_id="alice",
                                                  metadata={"topic": "drinks", "n": 3, "tags": ["a"]},
                                                  infer=False).changes)
        memory.add("I run on Sundays", user_id="alice", metadata={"topic": "sport"}, infer=False)
        item = memory.get(first)
        assert item.metadata == {"topic": "drinks", "n": 3, "tags": ["a"]}
        assert item.created_at is not None and item.created_at.tzinfo == timezone.utc
        assert repr(item).startswith(f"MemoryItem(id='{first}', text='I like tea', user_id='alice'")
        with pytest.raises(AttributeError):
            item.text = "changed"  # type: ignore[misc]

        only_drinks = memory.get_all(user_id="alice", filters={"topic": "drinks"})
        assert {m.id for m in only_drinks} == {first, second}
        hits = memory.search("coffee", user_id="alice", filters={"topic": {"in": ["drinks"]}}).memories
        assert hits[0].id == second and hits[0].score is not None

        memory.update(second, "I like green tea")
        events = memory.history(second)
        assert [(e.action, e.old_value, e.new_value) for e in events] == [
            ("ADD", None, "I like coffee"), ("UPDATE", "I like coffee", "I like green tea")]
        assert all(e.created_at is not None and e.created_at.tzinfo is not None for e in events)


def test_inferred_add_reports_each_change(home, config, services):
    with kova.Memory(config, in_memory=True) as memory:
        facts(services, "Is vegetarian")
        decisions(services, {"id": "0", "text": "Is vegetarian", "event": "ADD"})
        added = memory.add("I'm vegetarian", user_id="alice")
        assert [(c.action, c.old_value, c.new_value) for c in added.changes] == [("ADD", None, "Is vegetarian")]
        assert added.relations == ()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_each_failure_raises_its_own_class(home, config, tmp_path):
    with kova.Memory(config, in_memory=True) as memory:
        with pytest.raises(kova.NotFoundError, match="^Not found: memory 01938c6e-") as missing:
            memory.get("01938c6e-0000-7000-8000-000000000000")
        assert isinstance(missing.value, kova.KovaError) and isinstance(missing.value, RuntimeError)
        assert missing.value.kind == "not_found"
        with pytest.raises(kova.InvalidArgumentError, match="^Invalid UUID"):
            memory.get("nope")

    refused = dict(config, embedding={"base_url": f"http://127.0.0.1:{closed_port()}/v1", "api_key": "k",
                                      "model": "m"})
    with kova.Memory(refused, in_memory=True) as memory:
        with pytest.raises(kova.HttpError, match="^HTTP error: "):
            memory.add("I like tea", infer=False)

    with pytest.raises(kova.ConfigError, match="unknown vector store provider: nope"):
        kova.Memory(dict(config, vector={"provider": "nope"}), in_memory=True)
    with pytest.raises(kova.ConfigError, match="^Invalid config: "):
        kova.Memory("{not json", in_memory=True)
    with pytest.raises(kova.ConfigError, match="^Invalid config: cannot read"):
        kova.Memory(tmp_path / "missing.json", in_memory=True)
    with pytest.raises(kova.ConfigError, match="^Invalid config: missing field"):
        kova.Memory(dict(config, reranker={}), in_memory=True)

    with kova.Memory(config):
        with pytest.raises(kova.VectorStoreError, match="is already open in another engine"):
            kova.Memory(config)


def test_configuration_as_json_text_or_file(home, config, tmp_path):
    path = tmp_path / "kova.json"
    path.write_text(json.dumps(config))
    for source in (json.dumps(config), path):
        with kova.Memory(source, in_memory=True) as memory:
            memory.add("hello", infer=False)
            assert len(memory.get_all()) == 1


def test_keywords_and_the_environment_fill_what_the_configuration_leaves_out(home, services, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-env")
    monkeypatch.setenv("OPENAI_BASE_URL", services.url("/v1"))
    with kova.Memory(in_memory=True, embedding_model="embed-8") as memory:
        memory.add("hello", infer=False)
    request = services.requests("/embeddings")[-1]
    assert request["headers"]["Authorization"] == "Bearer sk-from-env"
    assert json.loads(request["body"])["model"] == "embed-8"

    with kova.Memory(in_memory=True, api_key="sk-given", base_url=services.url("/v1")) as memory:
        memory.add("hello", infer=False)
    assert services.requests("/embeddings")[-1]["headers"]["Authorization"] == "Bearer sk-given"


def test_memory_is_durable_in_the_data_directory(home, config, tmp_path, monkeypatch):
    del config["history"]  # the test configuration keeps history in memory
    with kova.Memory(config) as memory:
        kept = memory.add("I like tea", user_id="alice", infer=False).changes[0].id
    assert (home / "memory.db").exists()
    with kova.Memory(config) as memory:  # the file was released on close
        assert memory.get(kept).text == "I like tea"
        assert [e.action for e in memory.history(kept)] == ["ADD"]

    elsewhere = tmp_path / "elsewhere"
    with kova.Memory(config, home=elsewhere) as memory:
        assert memory.get_all() == []
    assert (elsewhere / "memory.db").exists()

    monkeypatch.delenv("KOVA_HOME")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    with kova.Memory(config):
        pass
    assert (tmp_path / "xdg" / "kova" / "memory.db").exists()
    assert kova.data_directory() == tmp_path / "xdg" / "kova"


def test_closed_memory_refuses_every_call(home, config):
    memory = kova.Memory(config, in_memory=True)
    memory.close()
    assert memory.closed
    for call in (lambda: memory.add("x"), lambda: memory.search("x"), lambda: memory.get_all(),
                 lambda: memory.get("x"), lambda: memory.reset()):
        with pytest.raises(kova.ClosedError, match="this Memory is closed"):
            call()
    memory.close()  # closing twice is harmless


@pytest.mark.asyncio
async def test_async_memory(home, config, services):
    async with await kova.AsyncMemory.create(config, in_memory=True) as memory:
        added = await memory.add([{"role": "user", "content": "I like tea"}], user_id="alice",
                                 metadata={"topic": "drinks"}, infer=False)
        item = await memory.get(added.changes[0].id)
        assert item.metadata == {"topic": "drinks"}
        hits = (await memory.search("tea", user_id="alice", filters={"topic": "drinks"})).memories
        assert [h.text for h in hits] == ["I like tea"]
        await memory.update(item.id, "I like green tea")
        assert [e.action for e in await memory.history(item.id)] == ["ADD", "UPDATE"]
        assert [m.text for m in await memory.get_all(user_id="alice")] == ["I like green tea"]
        with pytest.raises(kova.NotFoundError):
            await memory.get("01938c6e-0000-7000-8000-000000000000")
        await memory.delete(item.id)
        await memory.delete_all(user_id="alice")
        await memory.reset()
    with pytest.raises(kova.ClosedError, match="this AsyncMemory is closed"):
        await memory.get_all()
    with pytest.raises(kova.ConfigError):
        await kova.AsyncMemory.create(dict(config, vector={"provider": "nope"}), in_memory=True)


def test_readme_example_runs(home, services):
    facts(services, "Is vegetarian", "Is allergic to peanuts")
    decisions(services, {"id": "0", "text": "Is vegetarian", "event": "ADD"},
              {"id": "1", "text": "Is allergic to peanuts", "event": "ADD"})
    env = dict(os.environ, OPENAI_API_KEY="sk-test", OPENAI_BASE_URL=services.url("/v1"), KOVA_HOME=str(home))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "memory.py")], env=env, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:2] == ["ADD Is vegetarian", "ADD Is allergic to peanuts"]
    assert lines[-1] == "Not found: memory 01938c6e-0000-7000-8000-000000000000"
    readme = (ROOT / "README.md").read_text()
    assert (ROOT / "examples" / "memory.py").read_text().split('"""', 2)[2].strip() in readme


def test_the_package_and_its_example_type_check(tmp_path):
    pytest.importorskip("mypy")
    typed = tmp_path / "typed.py"
    typed.write_text(
        "import kova\n"
        "memory = kova.Memory(in_memory=True)\n"
        "item: kova.MemoryItem = memory.get_all()[0]\n"
        "text: str = item.text\n"
        "count: int = memory.search('x').memories[0].text\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(ROOT / "examples" / "memory.py"),
                          str(typed)], capture_output=True, text=True, cwd=tmp_path)
    # Exactly one error: the deliberate one, which shows the types are seen.
    assert "typed.py:5: error: Incompatible types in assignment" in run.stdout, run.stdout
    assert "Found 1 error" in run.stdout, run.stdout
