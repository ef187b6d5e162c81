"""Graph search on a real Neo4j with 10,000 relations: Kova's Bolt client
(bench/neo4j_bench) against the official Python driver (`pip install neo4j`),
the same embedding-search statement and parameters, in one run.

    python bench/neo4j_search.py build/bench/bench/neo4j_bench [RELATIONS] [DIMS] [REPEATS]
"""

import json
import math
import pathlib
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from support.neo4j_server import Neo4jServer, build_launcher  # noqa: E402

PASSWORD = "bench-secret"


def fill(driver, relations, dims):
    rng = random.Random(7)
    entities = relations // 2
    with driver.session() as session:
        session.run("CREATE CONSTRAINT IF NOT EXISTS FOR (e:Entity) REQUIRE e.name IS UNIQUE").consume()
        for start in range(0, entities, 1000):
            rows = [{"name": f"entity {i}", "embedding": [rng.uniform(-1, 1) for _ in range(dims)]}
                    for i in range(start, min(start + 1000, entities))]
            session.run("UNWIND $rows AS row MERGE (e:Entity {name: row.name}) SET e.user_id = 'u', e.agent_id = '', "
                        "e.mentions = 1 WITH e, row CALL db.create.setNodeVectorProperty(e, 'embedding', row.embedding)",
                        rows=rows).consume()
        for start in range(0, relations, 1000):
            rows = [{"src": f"entity {rng.randrange(entities)}", "dst": f"entity {rng.randrange(entities)}",
                     "rel": f"relation {i % 50}"} for i in range(start, min(start + 1000, relations))]
            session.run("UNWIND $rows AS row MATCH (s:Entity {name: row.src}), (d:Entity {name: row.dst}) "
                        "CREATE (s)-[:RELATES {relationship: row.rel, user_id: 'u', agent_id: '', valid: true, "
                        "mentions: 1}]->(d)", rows=rows).consume()


def time_driver(driver, statement, dims, repeats):
    parameters = {"embedding": [math.sin(i) for i in range(dims)], "threshold": 0.5, "user_id": "", "agent_id": "",
                  "limit": 30}
    times = []
    rows = 0
    with driver.session() as session:
        for i in range(repeats + 20):
            started = time.perf_counter()
            rows = len(list(session.run(statement, parameters)))
            if i >= 20:
                times.append((time.perf_counter() - started) * 1e6)
    return statistics.median(times), rows


def main():
    try:
        import neo4j
    except ImportError:
        sys.exit("this benchmark compares with the official driver: pip install neo4j")
    binary = sys.argv[1]
    relations = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    dims = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    classpath = build_launcher(pathlib.Path(__file__).resolve().parent.parent / "build" / "neo4j-launcher")
    server = Neo4jServer(classpath, PASSWORD).wait_ready()
    try:
        driver = neo4j.GraphDatabase.driver(server.url, auth=("neo4j", PASSWORD), notifications_min_severity="OFF")
        fill(driver, relations, dims)
        ours = []
        theirs = []
        for _ in range(3):  # alternate, so that both see the same server state
            out = subprocess.run([binary, str(server.port), PASSWORD, str(dims), str(repeats)], capture_output=True,
                                 text=True, check=True)
            kova = json.loads(out.stdout)
            ours.append(kova["median_us"])
            driver_us, driver_rows = time_driver(driver, kova["statement"], dims, repeats)
            theirs.append(driver_us)
            assert driver_rows == kova["rows"], (driver_rows, kova["rows"])
        driver.close()
    finally:
        server.stop()
    print(json.dumps({"relations": relations, "dims": dims, "rows_per_search": kova["rows"],
                      "kova_us": statistics.median(ours), "driver_us": statistics.median(theirs),
                      "ratio": round(statistics.median(ours) / statistics.median(theirs), 3),
                      "driver_version": neo4j.__version__}, indent=1))


if __name__ == "__main__":
    main()
