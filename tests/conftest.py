"""Shared fixtures: the scripted model services, run in a process of their
own (the synchronous engine holds the GIL while it waits, so a server thread
in this process could never answer)."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap
import urllib.request

import pytest

SUPPORT = pathlib.Path(__file__).parent / "support" / "fake_services.py"


class Services:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(SUPPORT)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def _control(self, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        with urllib.request.urlopen(urllib.request.Request(self.url(path), data=data)) as response:
            return json.loads(response.read() or b"null")

    def reply(self, kind, status, body, **extra):
        self._control("/_control/reply", {"kind": kind, "status": status, "body": body, **extra})

    def chat(self, content, match=None):
        """Queue a chat reply, given only to a request whose body contains `match`."""
        self.reply("chat", 200, {"choices": [{"message": {"content": content}}]}, match=match)

    def requests(self, suffix=""):
        return [r for r in self._control("/_control/requests") if r["path"].endswith(suffix)]

    def bodies(self, suffix):
        return [json.loads(r["body"]) for r in self.requests(suffix)]

    def reset(self):
        self._control("/_control/reset", {})

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture(scope="session")
def services_process():
    services = Services()
    yield services
    services.close()


@pytest.fixture
def services(services_process):
    services_process.reset()
    return services_process


def engine_config(services, graph=False, **extra):
    config = {
        "llm": {"base_url": services.url("/v1"), "api_key": "test", "model": "chat"},
        "embedding": {"base_url": services.url("/v1"), "api_key": "test", "model": "embed-16"},
        "history": {"db_path": ":memory:"},
    }
    if graph:
        config["graph"] = {"provider": "flat"}
    config.update(extra)
    return json.dumps(config)


def script_graph_add(services):
    """Queue the graph extraction replies of one add: USER works_at Acme."""
    script_graph(services, [("USER", "Person"), ("Acme", "Organization")], [("USER", "works_at", "Acme")])


def facts(services, *items):
    """Queue the fact-extraction reply of one inferred add."""
    services.chat(json.dumps({"facts": list(items)}), match="Personal Information Organizer")


def decisions(services, *memory):
    """Queue the update-decision reply of one inferred add."""
    services.chat(json.dumps({"memory": list(memory)}), match="smart memory manager")


def script_graph(services, entities, relations, deletions=()):
    """Queue the graph extraction replies of one add: entities as (name, type)
    pairs, relations and deletions as (source, relationship, destination)."""
    services.chat(json.dumps({"entities": [{"entity": e, "entity_type": t} for e, t in entities]}),
                  match="extracts entities")
    services.chat(json.dumps({"relations": [{"source": s, "relationship": r, "destination": d}
                                            for s, r, d in relations]}),
                  match="relationship extraction")
    services.chat(json.dumps({"deletions": [{"source": s, "relationship": r, "destination": d}
                                            for s, r, d in deletions]}),
                  match="graph memory manager")


@pytest.fixture(scope="session")
def neo4j_servers():
    """Two Neo4j servers, started together once per run: one that needs the
    password NEO4J_PASSWORD and one without authentication."""
    from support.neo4j_server import Neo4jServer, Neo4jUnavailable, build_launcher
    try:
        classpath = build_launcher(pathlib.Path(__file__).parent.parent / "build" / "neo4j-launcher")
    except Neo4jUnavailable as error:
        pytest.fail(str(error))
    servers = [Neo4jServer(classpath, NEO4J_PASSWORD), Neo4jServer(classpath)]
    try:
        for server in servers:
            server.wait_ready()
        yield servers
    except Neo4jUnavailable as error:
        pytest.fail(str(error))
    finally:
        for server in servers:
            server.stop()


NEO4J_PASSWORD = "kova-test-secret"


@pytest.fixture
def neo4j(neo4j_servers):
    return neo4j_servers[0]


@pytest.fixture
def neo4j_open(neo4j_servers):
    return neo4j_servers[1]


def run_child(code, config="{}", timeout=60, **env):
    """Runs `code` in a new interpreter with CONFIG (the engine configuration)
    defined; returns the finished process."""
    child_env = {k: v for k, v in os.environ.items() if not k.startswith(("KOVA_", "OTEL_", "NO_COLOR"))}
    child_env.update(env)
    prelude = f"import json, sys, threading, time\nimport _kova\nCONFIG = {config!r}\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=child_env)
