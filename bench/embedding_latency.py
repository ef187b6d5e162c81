"""Search latency against the quickstart's own embedding server: a Kova
search on an empty index (so its time is the query embedding) against the
same request made by a bare client on a fresh connection each time, and on
one kept-alive connection. Rounds alternate; medians. Then Kova against the
scripted server with Nagle's algorithm on, which writes headers and body
apart: a client that delays its acknowledgements waits 40 ms per reply.

    python bench/embedding_latency.py [REQUESTS]
"""

import http.client
import json
import pathlib
import statistics
import subprocess
import sys
import time

import _kova
from locomo_retrieval import start_embedding_server


def request_body(text):
    return json.dumps({"model": "multilingual-e5-small", "input": [text]})


def fresh_connection(host, port, text):
    connection = http.client.HTTPConnection(host, port)
    connection.request("POST", "/v1/embeddings", request_body(text), {"Content-Type": "application/json"})
    connection.getresponse().read()
    connection.close()


SCRIPTED = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "fake_services.py"


def engine_for(url, model, dims):
    return _kova.PyMemoryEngine(json.dumps({
        "llm": {"base_url": "http://127.0.0.1:9/v1", "api_key": "none", "model": "unused"},
        "embedding": {"base_url": url, "api_key": "none", "model": model, "dims": dims},
        "history": {"db_path": ":memory:"},
    }))


def nagle_server_search_ms(requests):
    server = subprocess.Popen([sys.executable, str(SCRIPTED), "--nagle"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        engine = engine_for(f"http://127.0.0.1:{port}/v1", "embed-384", 384)
        times = []
        for i in range(requests + 5):
            start = time.perf_counter()
            engine.search(f"tea {i}", user_id="u")
            times.append(time.perf_counter() - start)
        return statistics.median(times[5:]) * 1000
    finally:
        server.stdin.close()
        server.wait(timeout=10)


def main():
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    process, url = start_embedding_server()
    try:
        host, port = url.split("//")[1].split("/")[0].split(":")
        engine = engine_for(url, "multilingual-e5-small", 384)
        kept = http.client.HTTPConnection(host, int(port))

        def kept_alive(text):
            kept.request("POST", "/v1/embeddings", request_body(text), {"Content-Type": "application/json"})
            kept.getresponse().read()

        ways = {"kova search": lambda text: engine.search(text, user_id="u"),
                "fresh connection": lambda text: fresh_connection(host, int(port), text),
                "kept-alive connection": kept_alive}
        times = {name: [] for name in ways}
        for way in ways.values():  # warm-up
            for i in range(5):
                way(f"warm up {i}")
        for i in range(requests):
            for name, way in ways.items():
                start = time.perf_counter()
                way(f"what does the user like to drink {i}")
                times[name].append(time.perf_counter() - start)
        medians = {name: statistics.median(t) * 1000 for name, t in times.items()}
        print(json.dumps({"median_ms": {k: round(v, 2) for k, v in medians.items()},
                          "kova_vs_fresh": round(medians["kova search"] / medians["fresh connection"], 3),
                          "kova_search_on_a_nagle_server_ms": round(nagle_server_search_ms(requests), 2)}))
    finally:
        process.kill()
        process.wait()


if __name__ == "__main__":
    main()
