"""HTTP client figures as ratios measured in one run.

Starts the loopback server of http_bench, then times the same POSTs with our
client, with libcurl's multi interface driven directly (the floor), and with
httpx.AsyncClient, sequentially (latency) and 64 at a time (throughput).

    python bench/http_client.py [--binary build/bench/bench/http_bench] [--count N]
"""

import argparse
import asyncio
import json
import subprocess
import time

import httpx

BODY = b'{"model":"m","input":["hello"]}'


def run_native(binary, mode, url, count, concurrency):
    out = subprocess.run([binary, mode, url, str(count), str(concurrency)],
                         check=True, capture_output=True, text=True).stdout.split()
    assert out[1] == "0", f"{mode}: {out[1]} failures"
    return float(out[0])


async def run_httpx_async(url, count, concurrency):
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(limits=limits) as client:
        async def worker(n):
            for _ in range(n):
                response = await client.post(url, content=BODY, headers={"Content-Type": "application/json"})
                assert response.status_code == 200
        await asyncio.gather(*(worker(1) for _ in range(concurrency)))  # warm
        start = time.perf_counter()
        per = count // concurrency
        await asyncio.gather(*(worker(per) for _ in range(concurrency)))
        return (time.perf_counter() - start) * count / (per * concurrency)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/bench/http_bench")
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()
    server = subprocess.Popen([args.binary, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    url = f"http://127.0.0.1:{port}/v1/embeddings"
    try:
        report = {}
        for concurrency, count in ((1, args.count // 4), (64, args.count)):
            ours = run_native(args.binary, "ours", url, count, concurrency)
            curl = run_native(args.binary, "curl", url, count, concurrency)
            hx = asyncio.run(run_httpx_async(url, count, concurrency))
            report[f"concurrency {concurrency}"] = {
                "ours requests/s": round(count / ours),
                "curl multi requests/s": round(count / curl),
                "httpx requests/s": round(count / hx),
                "ours us/request": round(ours / count * 1e6, 2),
                "curl us/request": round(curl / count * 1e6, 2),
                "ours time / curl time": round(ours / curl, 3),
                "ours throughput / httpx throughput": round(hx / ours, 2),
            }
        print(json.dumps(report, indent=2))
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    main()
