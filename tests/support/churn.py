"""Adds, updates and deletes memories of one user without end, printing a
line once the engine is open, until it is killed. The durability tests kill
it at random instants. Usage: churn.py CONFIG_JSON SEED"""

import random
import sys

import _kova

engine = _kova.PyMemoryEngine(sys.argv[1])
rng = random.Random(int(sys.argv[2]))
ids = [m.id for m in engine.get_all(user_id="alice")]
print("open", flush=True)
step = 0
while True:
    step += 1
    choice = rng.random()
    if choice < 0.5 or not ids:
        added = engine.add([("user", f"fact {sys.argv[2]}.{step}")], user_id="alice", infer=False)
        ids.extend(r.id for r in added.results)
    elif choice < 0.8:
        engine.update(rng.choice(ids), f"fact {sys.argv[2]}.{step} (edited)")
    else:
        engine.delete(ids.pop(rng.randrange(len(ids))))
