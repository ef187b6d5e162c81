"""The asyncio engine under load, as ratios measured in one run.

1,000 searches through asyncio.gather on PyAsyncMemoryEngine against the same
searches one after another on PyMemoryEngine, both against the benchmarks'
C++ loopback embedding server (so that the engine, not the server, is what
is measured), and the longest gap between ticks of a 1 ms timer on the
event loop while the concurrent searches run, and this process's CPU time
per search (all its threads; steadier than throughput when the machine's
speed drifts). The two alternate for a few rounds; the medians are reported.
For scale, each round also times the same ticks on the idle loop for as
long as its searches took: on a virtual machine a 1 ms timer alone can
wake milliseconds late.

    python bench/async_engine.py [--searches 1000] [--rounds 5] [--group 50] [--server build/bench/bench/loopback_serve]
"""

import argparse
import asyncio
import json
import resource
import statistics
import time
from typing import NamedTuple

import _kova

from loopback import SERVER, engine_config, serve

DIMS = 64


class Round(NamedTuple):
    elapsed: float
    cpu: float  # this process, all threads
    longest_gap: float = 0.0
    median_gap: float = 0.0
    issuing: float = 0.0  # the calls themselves, the loop's yields between groups excluded
    idle_gap: float = 0.0  # the same ticks on the idle loop, for as long


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def ticker(gaps, stop):
    """Appends the time between ticks of a 1 ms timer until `stop` is set."""
    last = time.perf_counter()
    while not stop.is_set():
        await asyncio.sleep(0.001)
        now = time.perf_counter()
        gaps.append(now - last)
        last = now


async def idle_gap(seconds):
    """The longest gap between ticks of the idle loop over `seconds`."""
    gaps = []
    stop = asyncio.Event()
    tick = asyncio.ensure_future(ticker(gaps, stop))
    await asyncio.sleep(seconds)
    stop.set()
    await tick
    return max(gaps)


async def concurrent(engine, queries, group):
    """All searches in flight at once, started `group` at a time with a yield
    to the loop between groups (a group is one synchronous stretch of the
    caller's own code, which stalls the loop however fast each call is)."""
    gaps = []
    stop = asyncio.Event()
    tick = asyncio.ensure_future(ticker(gaps, stop))
    await asyncio.sleep(0.05)
    start, cpu = time.perf_counter(), cpu_seconds()
    futures = []
    issuing = 0.0
    for first in range(0, len(queries), group):
        before = time.perf_counter()
        futures += [engine.search(q, user_id="u") for q in queries[first:first + group]]
        issuing += time.perf_counter() - before
        await asyncio.sleep(0)
    results = await asyncio.gather(*futures)
    elapsed, cpu = time.perf_counter() - start, cpu_seconds() - cpu
    stop.set()
    await tick
    assert all(len(r.memories) == 5 for r in results)
    return Round(elapsed, cpu, max(gaps), sorted(gaps)[len(gaps) // 2], issuing, await idle_gap(elapsed))


def sequential(engine, queries):
    start, cpu = time.perf_counter(), cpu_seconds()
    for q in queries:
        assert len(engine.search(q, user_id="u").memories) == 5
    return Round(time.perf_counter() - start, cpu_seconds() - cpu)


async def measure(url, queries, rounds, group):
    memories = [("user", f"memory about topic {i}") for i in range(200)]
    sync_engine = _kova.PyMemoryEngine(engine_config(url, DIMS))
    sync_engine.add(memories, user_id="u", infer=False)
    async_engine = await _kova.PyAsyncMemoryEngine.create(engine_config(url, DIMS))
    await async_engine.add(memories, user_id="u", infer=False)
    runs = {"sequential": [], "burst": [], "groups": []}
    for _ in range(rounds):
        runs["sequential"].append(sequential(sync_engine, queries))
        runs["burst"].append(await concurrent(async_engine, queries, len(queries)))
        runs["groups"].append(await concurrent(async_engine, queries, group))
    return runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--searches", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--group", type=int, default=50)
    parser.add_argument("--server", default=str(SERVER))
    args = parser.parse_args()
    queries = [f"topic {i}" for i in range(args.searches)]
    with serve(args.server, DIMS) as url:
        runs = asyncio.run(measure(url, queries, args.rounds, args.group))
    seq = [r.elapsed for r in runs["sequential"]]
    per_search_us = 1e6 / args.searches
    report = {"searches": args.searches, "rounds": args.rounds,
              "sync sequential searches/s": round(args.searches / statistics.median(seq)),
              "sync sequential CPU us per search":
                  round(statistics.median(r.cpu for r in runs["sequential"]) * per_search_us)}
    for name, label in (("burst", "all started in one statement"),
                        ("groups", f"started {args.group} at a time")):
        conc = [r.elapsed for r in runs[name]]
        report[label] = {
            "async gather searches/s": round(args.searches / statistics.median(conc)),
            "async throughput / sync throughput (median of rounds)":
                round(statistics.median(s / c for s, c in zip(seq, conc)), 2),
            "longest loop gap ms per round (1 ms timer)": [round(r.longest_gap * 1e3, 1) for r in runs[name]],
            "longest gap of the idle loop over as long, ms per round": [round(r.idle_gap * 1e3, 1) for r in runs[name]],
            "median loop gap ms": round(statistics.median(r.median_gap for r in runs[name]) * 1e3, 2),
            "ms issuing the calls (median of rounds)": round(statistics.median(r.issuing for r in runs[name]) * 1e3, 1),
            "CPU us per search": round(statistics.median(r.cpu for r in runs[name]) * per_search_us),
        }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
