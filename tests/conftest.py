"""Shared fixtures: the scripted model services, run in a process of their
own (the synchronous engine holds the GIL while it waits, so a server thread
in this process could never answer)."""

import json
import pathlib
import subprocess
import sys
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
    services.chat(json.dumps({"entities": [{"entity": "USER", "entity_type": "Person"},
                                           {"entity": "Acme", "entity_type": "Organization"}]}),
                  match="extracts entities")
    services.chat(json.dumps({"relations": [{"source": "USER", "relationship": "works_at", "destination": "Acme"}]}),
                  match="relationship extraction")
    services.chat('{"deletions": []}', match="graph memory manager")


def facts(services, *items):
    """Queue the fact-extraction reply of one inferred add."""
    services.chat(json.dumps({"facts": list(items)}), match="Personal Information Organizer")


def decisions(services, *memory):
    """Queue the update-decision reply of one inferred add."""
    services.chat(json.dumps({"memory": list(memory)}), match="smart memory manager")
