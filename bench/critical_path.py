"""Wall time of each operation against its critical path, with the scripted
server delaying every chat reply by 50 ms and every embedding reply by 10 ms.

Critical paths (the delays that must follow one another):
  inferred add, N facts:   facts 50 + their embedding 10 + decisions 50
                           (+ 10 when the stored texts are reworded facts)
  search:                  embedding 10
  search with the graph:   the graph's entity extraction 50 + its embedding 10,
                           beside the query embedding 10
  LLM-reranked search:     embedding 10 + ceil(documents / 8) x 50

    python bench/critical_path.py [REPEATS]
"""

import json
import math
import pathlib
import statistics
import subprocess
import sys
import time

import _kova

SCRIPTED = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "fake_services.py"
CHAT_MS, EMBED_MS = 50, 10


class Server:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(SCRIPTED), f"--delay-ms=chat={CHAT_MS}",
                                         f"--delay-ms=embeddings={EMBED_MS}"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline().split()[1])}"

    def chat(self, content, match):
        import urllib.request
        body = {"kind": "chat", "status": 200, "body": {"choices": [{"message": {"content": content}}]},
                "match": match}
        urllib.request.urlopen(urllib.request.Request(self.url + "/_control/reply", json.dumps(body).encode())).read()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def engine(server, **extra):
    config = {"llm": {"base_url": server.url + "/v1", "api_key": "k", "model": "chat"},
              "embedding": {"base_url": server.url + "/v1", "api_key": "k", "model": "embed-16"},
              "history": {"db_path": ":memory:"}, **extra}
    return _kova.PyMemoryEngine(json.dumps(config))


def timed(repeats, prepare, operation):
    times = []
    for _ in range(repeats):
        prepare()
        start = time.perf_counter()
        operation()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    server = Server()
    rows = []
    try:
        plain = engine(server)
        for n in (1, 5, 20):
            for reworded in (False, True):
                facts = [f"fact number {i} about the user" for i in range(n)]
                stored = [f + (" (reworded)" if reworded else "") for f in facts]

                def prepare():
                    server.chat(json.dumps({"facts": facts}), "Personal Information Organizer")
                    server.chat(json.dumps({"memory": [{"id": str(i), "text": t, "event": "ADD"}
                                                       for i, t in enumerate(stored)]}), "smart memory manager")
                path = CHAT_MS + EMBED_MS + CHAT_MS + (EMBED_MS if reworded else 0)
                wall = timed(repeats, prepare, lambda: plain.add([("user", "a conversation")], user_id="u"))
                rows.append((f"inferred add, {n} facts" + (", reworded" if reworded else ""), wall, path))

        rows.append(("search", timed(repeats, lambda: None, lambda: plain.search("fact", user_id="u", rerank=False)),
                     EMBED_MS))

        graph = engine(server, graph={"provider": "flat"})

        def prepare_graph():
            server.chat(json.dumps({"entities": [{"entity": "USER", "entity_type": "Person"}]}), "extracts entities")
        rows.append(("search with the graph",
                     timed(repeats, prepare_graph, lambda: graph.search("fact", user_id="u", rerank=False)),
                     CHAT_MS + EMBED_MS))

        reranked = engine(server, reranker={"provider": "llm", "base_url": server.url + "/v1", "model": "judge"})
        reranked.add([("user", f"fact {i}") for i in range(60)], user_id="u", infer=False)
        for limit in (2, 5, 20):
            documents = limit * 3
            rows.append((f"LLM-reranked search, {documents} documents",
                         timed(repeats, lambda: None, lambda: reranked.search("fact", user_id="u", limit=limit)),
                         EMBED_MS + math.ceil(documents / 8) * CHAT_MS))
    finally:
        server.close()
    print(f"{'operation':40} {'wall ms':>8} {'path ms':>8} {'ratio':>6}")
    for name, wall, path in rows:
        print(f"{name:40} {wall:8.1f} {path:8d} {wall / path:6.2f}")


if __name__ == "__main__":
    main()
