"""Soak: mixed engine operations for a long time, watching throughput and
resident memory.

Runs OPERATIONS operations (raw add or delete 50%, search 30%, update 15%,
history 5%; each worker keeps about 8 memories, so the live data stays level)
against the scripted model server: the first half from 4 threads sharing
one synchronous engine, the second half as 256 concurrent tasks on one
asyncio engine. History goes to a file, so that memory reflects the engine
and not the audit trail. Prints one JSON line per 10,000 operations.

    python bench/soak.py [OPERATIONS]
"""

import asyncio
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

import _kova

SERVICES = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "fake_services.py"
REPORT_EVERY = 10_000


def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Progress:
    def __init__(self, total):
        self.total = total
        self.done = 0
        self.failures = []
        self.lock = threading.Lock()
        self.started = self.last = time.monotonic()
        self.curve = []

    def count(self, phase):
        with self.lock:
            self.done += 1
            if self.done % REPORT_EVERY == 0:
                now = time.monotonic()
                point = {"operations": self.done, "phase": phase, "ops_per_s": round(REPORT_EVERY / (now - self.last)),
                         "rss_mb": round(rss_mb(), 1)}
                self.last = now
                self.curve.append(point)
                print(json.dumps(point), flush=True)


POOL = 8  # memories each worker keeps, give or take one


def pick(rng, mine):
    """The next operation of a worker holding the memories `mine`. Adds and
    deletes keep the pool at its size: a random walk of memories would grow
    the live data (and the memory it needs) like the square root of time."""
    roll = rng.random()
    if not mine:
        return "add"
    if roll < 0.25 or 0.70 <= roll < 0.95:
        return "add" if len(mine) < POOL else "delete"
    return "search" if roll < 0.55 else "update" if roll < 0.70 else "history"


def start(engine, op, rng, mine, user, label):
    """Starts `op` on `engine`: its result on the sync class, an awaitable on
    the asyncio class. A delete takes its memory out of `mine` here."""
    if op == "add":
        return engine.add([("user", f"fact {label}")], user_id=user, infer=False)
    if op == "search":
        return engine.search(f"fact {label.split()[0]}", user_id=user, limit=5)
    if op == "update":
        return engine.update(rng.choice(mine), f"changed {label}")
    if op == "delete":
        return engine.delete(mine.pop(rng.randrange(len(mine))))
    return engine.history(rng.choice(mine))


def finish(op, result, mine):
    if op == "add":
        mine.append(result.results[0].id)


def sync_worker(engine, n, seed, progress):
    rng = random.Random(seed)
    mine = []
    for i in range(n):
        op = pick(rng, mine)
        try:
            finish(op, start(engine, op, rng, mine, f"sync-{seed}", f"{seed} {i}"), mine)
        except RuntimeError as error:
            progress.failures.append(f"{op}: {error}")
        progress.count("sync")


async def async_phase(config, n, progress):
    engine = await _kova.PyAsyncMemoryEngine.create(config)
    per_task = n // 256

    async def task(seed):
        rng = random.Random(seed)
        mine = []
        for i in range(per_task):
            op = pick(rng, mine)
            try:
                finish(op, await start(engine, op, rng, mine, f"async-{seed}", f"{seed} {i}"), mine)
            except RuntimeError as error:
                progress.failures.append(f"{op}: {error}")
            progress.count("async")

    await asyncio.gather(*(task(seed) for seed in range(256)))


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    services = subprocess.Popen([sys.executable, str(SERVICES)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
    port = int(services.stdout.readline().split()[1])
    base = f"http://127.0.0.1:{port}/v1"
    with tempfile.TemporaryDirectory() as scratch:
        config = json.dumps({"llm": {"base_url": base, "api_key": "k", "model": "chat"},
                             "embedding": {"base_url": base, "api_key": "k", "model": "embed-16"},
                             "history": {"db_path": str(pathlib.Path(scratch) / "history.db")}})
        progress = Progress(total)
        engine = _kova.PyMemoryEngine(config)
        threads = [threading.Thread(target=sync_worker, args=(engine, total // 2 // 4, seed, progress))
                   for seed in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        asyncio.run(async_phase(config, total // 2, progress))
    services.stdin.close()
    services.wait(timeout=10)
    phases = {}
    for phase in ("sync", "async"):
        points = [p for p in progress.curve if p["phase"] == phase]
        if len(points) >= 2:  # the first report of a phase is its warm-up
            phases[phase] = {"rss_after_warm_up_mb": points[0]["rss_mb"], "rss_end_mb": points[-1]["rss_mb"],
                             "growth": round(points[-1]["rss_mb"] / points[0]["rss_mb"] - 1, 3)}
    print(json.dumps({"operations": progress.done, "failures": len(progress.failures),
                      "first_failures": progress.failures[:5], "seconds": round(time.monotonic() - progress.started),
                      "phases": phases}))

if __name__ == "__main__":
    main()
