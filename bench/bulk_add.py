"""Bulk raw add through the Python class: memories per second when each add
brings 1,000 messages (one embedding request), history in memory, against
the benchmarks' C++ loopback server answering with vectors of DIMS values.

    python bench/bulk_add.py [--memories 100000] [--dims 1536] [--server build/bench/bench/loopback_serve]
"""

import argparse
import json
import time

import _kova

from loopback import SERVER, engine_config, serve


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--memories", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=1536)
    parser.add_argument("--server", default=str(SERVER))
    args = parser.parse_args()
    with serve(args.server, args.dims) as url:
        engine = _kova.PyMemoryEngine(engine_config(url, args.dims))
        start = time.perf_counter()
        for done in range(0, args.memories, 1000):
            batch = [("user", f"memory {done + i}") for i in range(min(1000, args.memories - done))]
            result = engine.add(batch, user_id=f"u{done // 1000 % 100}", infer=False)
            assert len(result.results) == len(batch)
        seconds = time.perf_counter() - start
    print(json.dumps({"memories": args.memories, "dims": args.dims, "seconds": round(seconds, 2),
                      "memories/s": round(args.memories / seconds)}))


if __name__ == "__main__":
    main()
