"""Flat-index search figures as ratios measured in one run.

Runs the C++ benchmark (our search, the scalar definition, one pass over
every vector byte, and the same for Euclidean search) and, on the very same
vectors and query, faiss-cpu's IndexFlatIP and IndexFlatL2 and numpy, each
on one thread.

    python bench/vector_search.py [--quick] [--shapes 300000x384,100000x1536]
                                  [--binary build/bench/bench/vector_bench]

The filtered searches select one user's rows among many users' interleaved
ones (10% and 1% of them); their floor is one pass over as many contiguous
rows.
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def reference_times(path, n, dim, repeats):
    import faiss
    from threadpoolctl import threadpool_limits

    raw = np.fromfile(path, dtype=np.float32)
    query = raw[:dim].reshape(1, dim)
    data = raw[dim:].reshape(n, dim)
    faiss.omp_set_num_threads(1)
    index = faiss.IndexFlatIP(dim)
    index.add(data)
    faiss_s = median_time(lambda: index.search(query, 5), repeats)
    l2 = faiss.IndexFlatL2(dim)
    l2.add(data)
    faiss_l2_s = median_time(lambda: l2.search(query, 5), repeats)
    with threadpool_limits(limits=1):
        numpy_s = median_time(lambda: np.argpartition(-(data @ query[0]), 5)[:5], repeats)
    return faiss_s, faiss_l2_s, numpy_s


def run(binary, n, dim, repeats):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "vectors.f32")
        out = subprocess.run([binary, str(n), str(dim), str(repeats), path],
                             check=True, capture_output=True, text=True).stdout
        ours = json.loads(out)
        faiss_s, faiss_l2_s, numpy_s = reference_times(path, n, dim, repeats)
    search = ours["search_s"]
    return {
        "data": f"{n} x {dim}",
        "kernel": ours["kernel"],
        "search_ms": round(search * 1e3, 3),
        "search / bandwidth floor": round(search / ours["bandwidth_floor_s"], 3),
        "search / faiss IndexFlatIP": round(search / faiss_s, 3),
        "search / numpy": round(search / numpy_s, 3),
        "filtered 10% / search": round(ours["filtered_10pct_s"] / search, 3),
        "filtered 10% / floor of its rows": round(ours["filtered_10pct_s"] / ours["floor_10pct_s"], 3),
        "filtered 1% / floor of its rows": round(ours["filtered_1pct_s"] / ours["floor_1pct_s"], 3),
        "one agent of that user (1%) / floor of its rows":
            round(ours["filtered_agent_1pct_s"] / ours["floor_1pct_s"], 3),
        "scalar definition / search": round(ours["scalar_s"] / search, 2),
        "Euclidean search / bandwidth floor": round(ours["euclidean_s"] / ours["bandwidth_floor_s"], 3),
        "Euclidean search / faiss IndexFlatL2": round(ours["euclidean_s"] / faiss_l2_s, 3),
        "Euclidean scalar definition / Euclidean search": round(ours["euclidean_scalar_s"] / ours["euclidean_s"], 2),
        "overhead bytes per entry": ours["overhead_bytes_per_entry"],
        "insert us per entry": round(ours["insert_per_entry_s"] * 1e6, 3),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/bench/vector_bench")
    parser.add_argument("--quick", action="store_true", help="small data, for a smoke run")
    parser.add_argument("--shapes", default="1000000x384,500000x768,400000x1024,100000x1536",
                        help="comma-separated NxDIM")
    args = parser.parse_args()
    shapes = [(20000, 1536), (100000, 384)] if args.quick else [
        tuple(int(x) for x in shape.split("x")) for shape in args.shapes.split(",")]
    for n, dim in shapes:
        print(json.dumps(run(args.binary, n, dim, 5 if args.quick else 15), indent=2))


if __name__ == "__main__":
    main()
