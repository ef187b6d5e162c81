import asyncio
import gc
import json
import subprocess
import sys
import textwrap
import threading
import time
import uuid
import weakref

import pytest

import _kova
from conftest import engine_config

pytestmark = pytest.mark.asyncio


async def make(services, **extra):
    return await _kova.PyAsyncMemoryEngine.create(engine_config(services, **extra))


async def test_create_with_and_without_configuration(services, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    default = await _kova.PyAsyncMemoryEngine.create()
    assert isinstance(default, _kova.PyAsyncMemoryEngine)
    assert isinstance(await make(services), _kova.PyAsyncMemoryEngine)


async def test_bad_configuration(services):
    with pytest.raises(RuntimeError, match="^Invalid config: "):
        _kova.PyAsyncMemoryEngine.create("")  # raised at call time, no awaitable
    pending = _kova.PyAsyncMemoryEngine.create('{"vector": {"provider": "Flat"}}')
    with pytest.raises(RuntimeError, match="^Configuration error: unknown vector store provider: Flat$"):
        await pending


async def test_class_cannot_be_called():
    with pytest.raises(TypeError):
        _kova.PyAsyncMemoryEngine()


async def test_every_method_and_its_result_type(services):
    engine = await make(services)
    added = await engine.add([("user", "I like tea")], user_id="u", metadata='{"k": 1}', infer=False)
    assert isinstance(added, _kova.PyAddResult) and len(added.results) == 1
    memory_id = added.results[0].id
    item = await engine.get(memory_id)
    assert isinstance(item, _kova.PyMemoryItem) and item.text == "I like tea"
    found = await engine.search("tea", user_id="u")
    assert isinstance(found, _kova.PySearchResult) and found.memories[0].id == memory_id
    listed = await engine.get_all(user_id="u")
    assert [m.id for m in listed] == [memory_id]
    assert await engine.update(memory_id, "I love tea") is None
    events = await engine.history(memory_id)
    assert [e.action for e in events] == ["ADD", "UPDATE"]
    assert await engine.delete(memory_id) is None
    assert await engine.delete_all(user_id="u") is None
    assert await engine.reset() is None
    with pytest.raises(RuntimeError, match="^Not found: memory "):
        await engine.get(memory_id)


async def test_call_time_errors(services):
    engine = await make(services)
    with pytest.raises(RuntimeError, match="^Invalid UUID: "):
        engine.get("nope")
    with pytest.raises(TypeError):
        engine.add("not a list")
    with pytest.raises(RuntimeError, match="^Invalid filters JSON: "):
        engine.search("q", filters="{")


async def test_call_without_a_running_loop_raises_at_call_time(services):
    engine = await make(services)
    errors = []

    def from_plain_thread():
        try:
            engine.search("q")
        except RuntimeError as e:
            errors.append(e)

    thread = threading.Thread(target=from_plain_thread)
    thread.start()
    thread.join()
    assert len(errors) == 1 and "no running event loop" in str(errors[0])


async def test_gather_many_adds_and_searches(services):
    engine = await make(services)
    adds = [engine.add([("user", f"memory number {i}")], user_id="u", infer=False) for i in range(50)]
    results = await asyncio.gather(*adds)
    assert len({r.results[0].id for r in results}) == 50
    searches = await asyncio.gather(*(engine.search(f"number {i}", user_id="u", limit=3) for i in range(100)))
    assert all(len(s.memories) == 3 for s in searches)
    assert len(await engine.get_all(user_id="u")) == 50


async def test_results_reach_their_own_future_on_their_own_loop(services):
    # Two loops in two threads share the runtime; results arrive in batches
    # larger than one delivery turn and must each reach the future they belong to.
    engine = await make(services)

    def other_loop():
        async def run():
            texts = [f"other {i}" for i in range(150)]
            results = await asyncio.gather(*(engine.add([("user", t)], user_id="o", infer=False) for t in texts))
            return [r.results[0].new_value for r in results] == texts
        return asyncio.run(run())

    texts = [f"mine {i}" for i in range(150)]
    other_ok, mine = await asyncio.gather(
        asyncio.to_thread(other_loop),
        asyncio.gather(*(engine.add([("user", t)], user_id="m", infer=False) for t in texts)))
    assert other_ok
    assert [r.results[0].new_value for r in mine] == texts
    assert len(await engine.get_all(user_id="o")) == 150


async def test_operation_runs_even_if_never_awaited_and_engine_may_be_dropped(services):
    engine = await make(services)
    pending = engine.add([("user", "fire and forget")], user_id="u", infer=False)
    del engine  # the operation keeps the engine alive
    result = await pending
    assert result.results[0].new_value == "fire and forget"


async def test_operations_cancelled_as_soon_as_started_never_run(services):
    engine = await make(services)
    # Started and cancelled in one stretch of this coroutine. The loop passes
    # the cancellations on while the runtime is still starting the batch, so
    # many arrive before their operation's first step.
    pending = [engine.add([("user", f"never stored {i}")], user_id="u", infer=False) for i in range(100)]
    for future in pending:
        future.cancel()
    # Those that had begun give up their requests; the server takes a moment
    # to see their connections close.
    await asyncio.sleep(0.3)
    assert (await engine.add([("user", "stored")], user_id="u", infer=False)).results[0].new_value == "stored"
    await asyncio.sleep(0.2)
    assert [m.text for m in await engine.get_all(user_id="u")] == ["stored"]


async def seen_within(services, suffix, seconds, wanted=lambda request: True):
    """Whether the server records a request to `suffix` that `wanted` accepts
    within `seconds`."""
    for _ in range(int(seconds / 0.02)):
        if any(wanted(r) for r in services.requests(suffix)):
            return True
        await asyncio.sleep(0.02)
    return False


async def test_cancelling_an_add_while_it_waits_for_a_model_stores_nothing(services):
    engine = await make(services)
    await engine.add([("user", "kept memory")], user_id="u", infer=False)
    services.chat(json.dumps({"facts": ["first fact", "second fact"]}), match="Personal Information Organizer")
    services.chat(json.dumps({"memory": [{"id": "a", "text": "first fact", "event": "ADD"},
                                         {"id": "b", "text": "second fact, reworded", "event": "ADD"}]}),
                  match="smart memory manager")
    # The reworded text is embedded before anything is stored; that reply is
    # held until released.
    services.reply("embeddings", 200, {"data": [{"embedding": [0.1] * 16}]}, match='"input":["second fact, reworded"]',
                   hold=True)
    task = asyncio.ensure_future(engine.add([("user", "two facts")], user_id="u"))
    assert await seen_within(services, "/embeddings", 4, lambda r: "reworded" in r["body"])
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The future's done-callbacks, which pass the cancellation on to the
    # operation, run on the loop's next turns: let them run before the held
    # reply is released.
    await asyncio.sleep(0.1)
    services._control("/_control/release", {})
    await asyncio.sleep(0.3)
    texts = [m.text for m in await engine.get_all(user_id="u")]
    assert texts == ["kept memory"]


@pytest.mark.parametrize("kind, suffix, call", [
    ("embeddings", "/embeddings", lambda engine: engine.search("tea", user_id="u")),
    ("chat", "/chat/completions", lambda engine: engine.add([("user", "I like tea")], user_id="u")),
])
async def test_cancelling_gives_up_the_model_request_in_flight(services, kind, suffix, call):
    # Held replies are never sent on their own: only the client closing the
    # connection ends the request before the release.
    services.reply(kind, 200, {}, hold=True)
    engine = await make(services)
    task = asyncio.ensure_future(call(engine))
    assert await seen_within(services, suffix, 4)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await seen_within(services, suffix, 5, lambda r: r.get("abandoned"))
    # The engine goes on with its next request.
    await engine.add([("user", "I like coffee")], user_id="u", infer=False)
    assert [m.text for m in await engine.get_all(user_id="u")] == ["I like coffee"]


SCRIPT_PREAMBLE = textwrap.dedent("""
    import asyncio, json, sys
    import _kova
    config = json.dumps({
        "llm": {"base_url": sys.argv[1], "api_key": "", "model": "m"},
        "embedding": {"base_url": sys.argv[1], "api_key": "", "model": "embed-8"},
        "history": {"db_path": ":memory:"},
    })
""")


def run_script(services, body):
    script = SCRIPT_PREAMBLE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script, services.url("/v1")], capture_output=True, text=True,
                          timeout=60)


async def test_process_exits_cleanly_with_operations_in_flight(services):
    for _ in range(20):
        services.reply("embeddings", 200, {"data": [{"embedding": [0.1] * 8}]}, hold=True)
    done = run_script(services, """
        async def main():
            engine = await _kova.PyAsyncMemoryEngine.create(config)
            for i in range(20):
                engine.add([("user", f"m{i}")], infer=False)
            await asyncio.sleep(0.1)
            print("leaving")
        asyncio.run(main())
    """)
    services._control("/_control/release", {})
    assert done.returncode == 0, done.stderr
    assert "leaving" in done.stdout


async def test_closed_loop_before_the_result_arrives(services):
    services.reply("embeddings", 200, {"data": [{"embedding": [0.1] * 8}]}, delay_ms=300)
    done = run_script(services, """
        import time
        loop = asyncio.new_event_loop()
        async def make():
            return await _kova.PyAsyncMemoryEngine.create(config)
        engine = loop.run_until_complete(make())
        async def start():
            return engine.add([("user", "late")], infer=False)
        future = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.8)  # the result arrives for a closed loop and is dropped
        print("survived")
    """)
    assert done.returncode == 0, done.stderr
    assert "survived" in done.stdout


@pytest.mark.parametrize("runs_after", [True, False])
async def test_a_closed_loop_is_let_go(services, runs_after):
    # The result is queued for a loop that is not running; the loop then
    # either takes it or is closed without ever running again. Either way
    # nothing of ours keeps the loop (or the future) alive afterwards.
    def scenario():
        loop = asyncio.new_event_loop()
        engine = loop.run_until_complete(make(services))

        async def start():
            return engine.search("tea", user_id="u")

        future = loop.run_until_complete(start())
        time.sleep(0.5)
        if runs_after:
            assert loop.run_until_complete(future).memories == []
        loop.close()
        return weakref.ref(loop), weakref.ref(future)

    loop_ref, future_ref = await asyncio.to_thread(scenario)
    gc.collect()
    assert loop_ref() is None and future_ref() is None


async def test_an_engine_from_before_fork_refuses_calls_in_the_child(services):
    from test_sync_engine import run_in_fork

    engine = await make(services)
    await engine.add([("user", "I like tea")], user_id="u", infer=False)
    assert len(await engine.get_all()) == 1

    def child():
        async def main():
            try:
                engine.get_all()
                return 1
            except RuntimeError as error:
                if str(error) != "engine was created in another process; create a new one after fork":
                    return 2
            fresh = await make(services)
            await fresh.add([("user", "I like coffee")], user_id="u", infer=False)
            return 0 if [m.text for m in await fresh.get_all()] == ["I like coffee"] else 4
        return asyncio.run(main())

    assert await asyncio.to_thread(run_in_fork, child) == 0
    assert [m.text for m in await engine.get_all()] == ["I like tea"]
