"""The Neo4j graph store against a real Neo4j 5.26 (tests/support/neo4j),
through the engine with the scripted model services."""

import asyncio
import json

import pytest

import _kova
from conftest import NEO4J_PASSWORD, engine_config, script_graph


def neo4j_graph(server, **changes):
    return {"provider": "neo4j", "neo4j_url": server.url, "neo4j_username": "neo4j",
            "neo4j_password": NEO4J_PASSWORD, **changes}


def engine_with(services, graph):
    config = json.loads(engine_config(services))
    config["graph"] = graph
    return _kova.PyMemoryEngine(json.dumps(config))


@pytest.mark.parametrize("changes, error", [
    ({}, None),
    ({"neo4j_password": "not-the-password"},
     "Graph store error: Neo4j connection error: Neo.ClientError.Security.Unauthorized: "),
    ({"neo4j_url": "bolt://127.0.0.1:1"},
     "Graph store error: Neo4j connection error: connection to 127.0.0.1:1 failed: Connection refused"),
    ({"neo4j_url": "http://127.0.0.1:7474"}, "Graph store error: Neo4j config error: unsupported URI scheme `http`"),
    ({"neo4j_database": "nosuchdb"}, "Graph store error: constraint creation error: Neo.ClientError.Database."),
])
def test_construction(services, neo4j, changes, error):
    if error is None:
        engine_with(services, neo4j_graph(neo4j, **changes))
        return
    with pytest.raises(RuntimeError) as raised:
        engine_with(services, neo4j_graph(neo4j, **changes))
    assert str(raised.value).startswith(error), str(raised.value)


def test_a_server_without_authentication(services, neo4j_open):
    engine = engine_with(services, neo4j_graph(neo4j_open, neo4j_username="", neo4j_password=""))
    engine.reset()
    script_graph(services, [("USER", "Person"), ("Acme", "Organization")], [("USER", "works_at", "Acme")])
    added = engine.add([("user", "I work at Acme")], user_id="u", infer=False)
    assert [(r.source, r.relationship, r.destination) for r in added.relations] == [("USER", "works_at", "Acme")]


def relations_of(result):
    return [(r.source, r.relationship, r.destination) for r in result.relations]


def graph_scenario(services, engine):
    """Each step with its own scripted replies; returns what each step saw."""
    seen = {}

    def add(name, user, text, entities, relations, deletions=()):
        services.reset()
        script_graph(services, entities, relations, deletions)
        seen[name] = relations_of(engine.add([("user", text)], user_id=user, infer=False))

    def search(name, user, query, entities):
        services.reset()
        services.chat(json.dumps({"entities": [{"entity": e, "entity_type": "Thing"} for e in entities]}),
                      match="extracts entities")
        seen[name] = relations_of(engine.search(query, user_id=user))

    engine.reset()
    add("alice adds", "alice", "I work at Acme", [("USER", "Person"), ("Acme", "Organization")],
        [("USER", "works_at", "Acme")])
    # Bob names Acme too, and Globex, which only he mentions.
    add("bob adds", "bob", "Acme partners with Globex", [("Acme", "Organization"), ("Globex", "Organization")],
        [("Acme", "partners_with", "Globex")])
    search("alice finds Acme", "alice", "Acme", ["Acme"])
    search("bob finds Globex", "bob", "Globex", ["Globex"])
    search("bob finds Acme", "bob", "Acme", ["Acme"])
    add("alice leaves", "alice", "I left Acme", [("USER", "Person"), ("Acme", "Organization")],
        [("USER", "left", "Acme")], deletions=[("USER", "works_at", "Acme")])
    search("alice after leaving", "alice", "Acme", ["Acme"])
    engine.delete_all(user_id="alice")
    search("alice after delete_all", "alice", "Acme", ["Acme"])
    search("bob after alice's delete_all", "bob", "Globex", ["Globex"])
    engine.reset()
    search("bob after reset", "bob", "Globex", ["Globex"])
    return seen


def test_graph_scenarios_agree_with_the_flat_graph(services, neo4j):
    flat = graph_scenario(services, engine_with(services, {"provider": "flat"}))
    on_neo4j = graph_scenario(services, engine_with(services, neo4j_graph(neo4j)))
    assert flat == {
        "alice adds": [("USER", "works_at", "Acme")],
        "bob adds": [("Acme", "partners_with", "Globex")],
        # Bob's relation through the shared name never reaches Alice.
        "alice finds Acme": [("USER", "works_at", "Acme")],
        "bob finds Globex": [("Acme", "partners_with", "Globex")],
        "bob finds Acme": [("Acme", "partners_with", "Globex")],
        "alice leaves": [("USER", "left", "Acme")],
        "alice after leaving": [("USER", "left", "Acme")],
        "alice after delete_all": [],
        "bob after alice's delete_all": [("Acme", "partners_with", "Globex")],
        "bob after reset": [],
    }
    differences = {key for key in flat if flat[key] != on_neo4j[key]}
    # The one difference on purpose: Neo4j keeps one Acme node for everyone,
    # with the scope of its creator (Alice), and an embedding search only
    # starts from entities of the searcher's scope, so Bob does not reach
    # Acme by its own name. He still reaches his relation through Globex.
    assert differences == {"bob finds Acme"}
    assert on_neo4j["bob finds Acme"] == []


def test_statements_hold_under_sixteen_concurrent_calls(services, neo4j):
    engine = engine_with(services, neo4j_graph(neo4j))
    engine.reset()
    services.reset()
    for _ in range(16):
        script_graph(services, [("USER", "Person"), ("Acme", "Organization")], [("USER", "works_at", "Acme")])
    config = json.loads(engine_config(services))
    config["graph"] = neo4j_graph(neo4j)

    async def main():
        async_engine = await _kova.PyAsyncMemoryEngine.create(json.dumps(config))
        return await asyncio.gather(*(async_engine.add([("user", f"I work at Acme ({i})")], user_id="u", infer=False)
                                      for i in range(16)))

    added = asyncio.run(main())
    assert [relations_of(a) for a in added] == [[("USER", "works_at", "Acme")]] * 16
    services.reset()
    services.chat(json.dumps({"entities": [{"entity": "Acme", "entity_type": "Thing"}]}), match="extracts entities")
    # MERGE and the name constraint leave one node per name and one relation.
    assert relations_of(engine.search("Acme", user_id="u")) == [("USER", "works_at", "Acme")]
