"""Hybrid search (meaning fused with keywords) and embedding roles (stored
texts and queries sent differently), end to end through the engine."""

import json

import pytest

import _kova
import kova
from conftest import engine_config

# Three memories whose vectors rank A, B, C for the query vector below,
# while only B shares a word with the query.
TEXTS = ["Alpha memory about rivers", "Beta memory about the Lisbon tram", "Gamma memory about clouds"]
VECTORS = [[1.0, 0.0, 0.0], [0.8, 0.6, 0.0], [0.0, 0.0, 1.0]]
QUERY = [1.0, 0.1, 0.0]


def embeddings(*vectors):
    return {"data": [{"embedding": v} for v in vectors]}


def add_three(services, engine):
    services.reply("embeddings", 200, embeddings(*VECTORS))
    return [r.id for r in engine.add([("user", t) for t in TEXTS], user_id="u", infer=False).results]


def search(services, engine, **kwargs):
    services.reply("embeddings", 200, embeddings(QUERY))
    return [m.text.split()[0] for m in engine.search("lisbon tram?", user_id="u", limit=3, **kwargs).memories]


def test_hybrid_ranks_keyword_matches_up_and_each_call_may_choose(services):
    vector_engine = _kova.PyMemoryEngine(engine_config(services))
    add_three(services, vector_engine)
    assert search(services, vector_engine) == ["Alpha", "Beta", "Gamma"]
    assert search(services, vector_engine, mode="hybrid") == ["Beta", "Alpha", "Gamma"]

    # Keywords alone: only the memory sharing words, and no query embedding.
    embeds = len(services.requests("/embeddings"))
    assert [m.text for m in vector_engine.search("lisbon tram?", user_id="u", mode="keyword").memories] == [TEXTS[1]]
    assert len(services.requests("/embeddings")) == embeds

    hybrid = _kova.PyMemoryEngine(engine_config(services, search={"mode": "hybrid"}))
    add_three(services, hybrid)
    assert search(services, hybrid) == ["Beta", "Alpha", "Gamma"]
    assert search(services, hybrid, mode="vector") == ["Alpha", "Beta", "Gamma"]

    # The score is the fused rank score: second by meaning and first by
    # keywords, over the best possible (first in both).
    services.reply("embeddings", 200, embeddings(QUERY))
    best = hybrid.search("lisbon tram?", user_id="u", limit=1).memories[0]
    assert best.score == pytest.approx((1 / 12 + 1 / 11) / (2 / 11))  # rrf_k 10 by default
    # The scope still holds: another user's keyword match is never found.
    services.reply("embeddings", 200, embeddings(QUERY))
    assert hybrid.search("lisbon tram", user_id="someone else").memories == []


def test_hybrid_follows_updates_and_deletes(services):
    engine = _kova.PyMemoryEngine(engine_config(services, search={"mode": "hybrid", "candidates": 1}))
    alpha, beta, _ = add_three(services, engine)
    services.reply("embeddings", 200, embeddings(VECTORS[0]))
    engine.update(alpha, "Alpha rides the Lisbon tram too")
    engine.delete(beta)
    assert search(services, engine) == ["Alpha", "Gamma"]


@pytest.mark.parametrize("mode, message", [
    ("fuzzy", 'Invalid search mode "fuzzy": expected "vector", "keyword" or "hybrid"'),
    ("HYBRID", 'Invalid search mode "HYBRID"'),
])
def test_bad_modes_are_refused(services, mode, message):
    engine = _kova.PyMemoryEngine(engine_config(services))
    with pytest.raises(RuntimeError, match=message) as raised:
        engine.search("x", mode=mode)
    assert raised.value.kind == "invalid_argument"
    with pytest.raises(TypeError):
        engine.search("x", mode=1)
    with pytest.raises(RuntimeError, match="unknown search mode `fuzzy`"):
        _kova.PyMemoryEngine(engine_config(services, search={"mode": "fuzzy"}))


def test_keyword_index_is_rebuilt_from_the_file(services, tmp_path):
    config = json.loads(engine_config(services, search={"mode": "hybrid"}))
    config["vector"] = {"path": str(tmp_path / "kova.db")}
    engine = _kova.PyMemoryEngine(json.dumps(config))
    add_three(services, engine)
    del engine
    engine = _kova.PyMemoryEngine(json.dumps(config))
    assert search(services, engine) == ["Beta", "Alpha", "Gamma"]


def test_stored_texts_and_queries_are_embedded_as_configured(services):
    config = json.loads(engine_config(services))
    config["embedding"]["document"] = {"prefix": "passage: "}
    config["embedding"]["query"] = {"prefix": "query: ", "model": "embed-16-query", "fields": {"input_type": "query"}}
    engine = _kova.PyMemoryEngine(json.dumps(config))
    memory = engine.add([("user", "I like tea")], infer=False).results[0]
    engine.update(memory.id, "I like green tea")
    engine.search("what do I drink?")
    stored, updated, query = services.bodies("/embeddings")
    assert stored == {"model": "embed-16", "input": ["passage: I like tea"]}
    assert updated == {"model": "embed-16", "input": ["passage: I like green tea"]}
    assert query == {"model": "embed-16-query", "input": ["query: what do I drink?"], "input_type": "query"}
    # The memory keeps its own text.
    assert engine.get(memory.id).text == "I like green tea"


@pytest.mark.asyncio
async def test_the_package_takes_a_mode_per_call(services):
    config = json.loads(engine_config(services))
    async with await kova.AsyncMemory.create(config, in_memory=True) as memory:
        services.reply("embeddings", 200, embeddings(*VECTORS))
        await memory.add(TEXTS, user_id="u", infer=False)
        services.reply("embeddings", 200, embeddings(QUERY))
        found = await memory.search("lisbon tram?", user_id="u", mode="hybrid")
        assert found.memories[0].text == TEXTS[1]
        with pytest.raises(kova.InvalidArgumentError):
            await memory.search("x", mode="fuzzy")  # type: ignore[arg-type]
