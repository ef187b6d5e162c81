"""Telemetry's cost on engine search: telemetry_bench run with telemetry
off, on with a live OTLP receiver, and on with nothing listening, in
alternating rounds; medians of the per-process medians, as ratios to off.

    python bench/telemetry_overhead.py BENCH_BINARY [ROUNDS] [MEMORIES] [SEARCHES]
"""

import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

RECEIVER = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "otlp_receiver.py"


def run(binary, mode, endpoint, memories, searches):
    out = subprocess.run([binary, mode, endpoint, str(memories), str(searches)], capture_output=True, text=True,
                         check=True, timeout=600)
    return json.loads(out.stdout)


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    memories = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    searches = int(sys.argv[4]) if len(sys.argv) > 4 else 3000
    with tempfile.TemporaryDirectory() as scratch:
        spans = pathlib.Path(scratch) / "spans.jsonl"
        receiver = subprocess.Popen([sys.executable, str(RECEIVER), str(spans)], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        live = f"http://127.0.0.1:{int(receiver.stdout.readline().split()[1])}"
        down = "http://127.0.0.1:1"
        results = {"off": [], "live": [], "down": []}
        try:
            for _ in range(rounds):
                results["off"].append(run(binary, "off", live, memories, searches))
                results["live"].append(run(binary, "on", live, memories, searches))
                results["down"].append(run(binary, "on", down, memories, searches))
        finally:
            receiver.stdin.close()
            receiver.wait(timeout=30)
        exported = sum(1 for _ in spans.open()) if spans.exists() else 0

    def median(mode, key):
        return statistics.median(r[key] for r in results[mode])

    off = median("off", "search_us")
    report = {
        "memories": memories, "searches": searches, "rounds": rounds,
        "search_us": {mode: median(mode, "search_us") for mode in results},
        "ratio_live": round(median("live", "search_us") / off, 3),
        "ratio_down": round(median("down", "search_us") / off, 3),
        "max_rss_kb": {mode: median(mode, "max_rss_kb") for mode in results},
        "spans_received": exported,
    }
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
