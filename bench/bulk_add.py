"""Bulk raw add through the Python class: memories per second when each add
brings 1,000 messages (one embedding request), history in memory, against
the benchmarks' C++ loopback server answering with vectors of DIMS values.

    python bench/bulk_add.py [--memories 100000] [--dims 1536] [--server build/bench/bench/loopback_serve]
"""

import argparse
import json
import pathlib
import subprocess
import time

import _kova

SERVER = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "bench" / "loopback_serve"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--memories", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=1536)
    parser.add_argument("--server", default=str(SERVER))
    args = parser.parse_args()
    server = subprocess.Popen([args.server, str(args.dims)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = f"http://127.0.0.1:{int(server.stdout.readline().split()[1])}/v1"
    try:
        engine = _kova.PyMemoryEngine(json.dumps({
            "llm": {"base_url": url, "api_key": "", "model": "m"},
            "embedding": {"base_url": url, "api_key": "", "model": f"embed-{args.dims}"},
            "history": {"db_path": ":memory:"},
        }))
        start = time.perf_counter()
        for done in range(0, args.memories, 1000):
            batch = [("user", f"memory {done + i}") for i in range(min(1000, args.memories - done))]
            result = engine.add(batch, user_id=f"u{done // 1000 % 100}", infer=False)
            assert len(result.results) == len(batch)
        seconds = time.perf_counter() - start
        print(json.dumps({"memories": args.memories, "dims": args.dims, "seconds": round(seconds, 2),
                          "memories/s": round(args.memories / seconds)}))
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    main()
