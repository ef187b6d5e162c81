"""The benchmarks' C++ loopback embedding server in a process of its own,
and an engine configuration that points at it."""

import contextlib
import json
import pathlib
import subprocess

SERVER = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "bench" / "loopback_serve"


@contextlib.contextmanager
def serve(server, dims):
    """Yields the base URL of a loopback server answering with `dims` values;
    the server ends when its standard input closes."""
    process = subprocess.Popen([str(server), str(dims)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield f"http://127.0.0.1:{int(process.stdout.readline().split()[1])}/v1"
    finally:
        process.stdin.close()
        process.wait()


def engine_config(url, dims):
    return json.dumps({
        "llm": {"base_url": url, "api_key": "", "model": "m"},
        "embedding": {"base_url": url, "api_key": "", "model": f"embed-{dims}"},
        "history": {"db_path": ":memory:"},
    })
