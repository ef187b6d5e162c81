"""The asyncio engine under load, as ratios measured in one run.

1,000 searches through asyncio.gather on PyAsyncMemoryEngine against the same
searches one after another on PyMemoryEngine, both against the benchmarks'
C++ loopback embedding server (so that the engine, not the server, is what
is measured), and the longest gap between ticks of a 1 ms timer on the
event loop while the concurrent searches run.

    python bench/async_engine.py [--searches 1000] [--server build/bench/bench/loopback_serve]
"""

import argparse
import asyncio
import json
import pathlib
import subprocess
import sys
import time

import _kova

SERVER = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "bench" / "loopback_serve"


def config(url):
    return json.dumps({
        "llm": {"base_url": url, "api_key": "", "model": "m"},
        "embedding": {"base_url": url, "api_key": "", "model": "embed-64"},
        "history": {"db_path": ":memory:"},
    })


async def concurrent(url, queries):
    engine = await _kova.PyAsyncMemoryEngine.create(config(url))
    await engine.add([("user", f"memory about topic {i}") for i in range(200)], user_id="u", infer=False)
    gaps = []
    stop = False

    async def ticker():
        last = time.perf_counter()
        while not stop:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.05)
    start = time.perf_counter()
    results = await asyncio.gather(*(engine.search(q, user_id="u") for q in queries))
    elapsed = time.perf_counter() - start
    stop = True
    await tick
    assert all(len(r.memories) == 5 for r in results)
    return elapsed, max(gaps), sorted(gaps)[len(gaps) // 2]


def sequential(url, queries):
    engine = _kova.PyMemoryEngine(config(url))
    engine.add([("user", f"memory about topic {i}") for i in range(200)], user_id="u", infer=False)
    start = time.perf_counter()
    for q in queries:
        assert len(engine.search(q, user_id="u").memories) == 5
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--searches", type=int, default=1000)
    parser.add_argument("--server", default=str(SERVER))
    args = parser.parse_args()
    server = subprocess.Popen([args.server, "64"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = f"http://127.0.0.1:{int(server.stdout.readline().split()[1])}/v1"
    try:
        queries = [f"topic {i}" for i in range(args.searches)]
        seq = sequential(url, queries)
        conc, worst_gap, median_gap = asyncio.run(concurrent(url, queries))
        print(json.dumps({
            "searches": args.searches,
            "sync sequential searches/s": round(args.searches / seq),
            "async gather searches/s": round(args.searches / conc),
            "async throughput / sync throughput": round(seq / conc, 2),
            "longest loop gap ms (1 ms timer)": round(worst_gap * 1e3, 2),
            "median loop gap ms": round(median_gap * 1e3, 2),
        }, indent=2))
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    main()
