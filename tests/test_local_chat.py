"""One inferred add through a real local chat model (the demo's default),
asserting only what a real model guarantees."""

import json
import os
import pathlib
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

import kova
from conftest import engine_config

SCRIPT = pathlib.Path(__file__).parent.parent / "scripts" / "local_chat.py"


@pytest.fixture(scope="session")
def chat_url(tmp_path_factory):
    fetched = subprocess.run([sys.executable, str(SCRIPT), "fetch", "--model", "0.5b"], capture_output=True,
                             text=True)
    if fetched.returncode != 0:
        pytest.skip(f"the local chat model could not be fetched: {fetched.stderr.strip()[-500:]}")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    log = tmp_path_factory.mktemp("chat") / "server.log"
    with open(log, "w") as out:
        server = subprocess.Popen([sys.executable, str(SCRIPT), "serve", "--model-file", fetched.stdout.strip(),
                                   "--port", str(port), "--watch-stdin"], stdin=subprocess.PIPE, stdout=out,
                                  stderr=subprocess.STDOUT, env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE"))
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1)
                break
            except OSError:
                assert server.poll() is None, log.read_text()[-2000:]
                assert time.monotonic() < deadline, "the chat server did not become ready"
                time.sleep(0.2)
        yield f"http://127.0.0.1:{port}/v1"
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def test_an_inferred_add_through_a_real_model(services, chat_url, tmp_path):
    config = json.loads(engine_config(services))
    config["llm"] = {"base_url": chat_url, "api_key": "", "model": "local"}
    with kova.Memory(config, home=tmp_path) as memory:
        added = memory.add([{"role": "user", "content": "Hi, I'm Ana. I live in Porto and I'm a nurse."},
                            {"role": "assistant", "content": "Nice to meet you, Ana!"}], user_id="ana")
        for change in added.changes:
            assert change.action in ("ADD", "UPDATE", "DELETE", "NONE")
            assert memory.history(change.id)[-1].action == change.action
        stored = {m.id: m.text for m in memory.get_all(user_id="ana")}
        assert {c.id: c.new_value for c in added.changes if c.action == "ADD"}.items() <= stored.items()
