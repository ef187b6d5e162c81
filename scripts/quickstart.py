"""Kova quickstart: the main job on real models.

1. Raw memories: conversations stored as they stand, searched by meaning
   within a user's scope and a metadata filter, edited, deleted, audited.
2. Inferred memories: an LLM reads three short conversations of one user,
   extracts facts and decides, fact by fact, whether memory changes. The
   script shows what the model extracted and decided, how long each model
   call took, and what memory holds at the end.

Needs an OpenAI-compatible embeddings endpoint (KOVA_EMBEDDING_URL) and, for
part 2, a chat endpoint (KOVA_CHAT_URL, KOVA_CHAT_MODEL, KOVA_CHAT_API_KEY).
scripts/demo starts local ones for both.
"""

import asyncio
import json
import os
import sys
import tempfile
import time

import kova
from model_calls import ModelCalls

EMBEDDING_URL = os.environ.get("KOVA_EMBEDDING_URL", "http://127.0.0.1:8000/v1")
CHAT_URL = os.environ.get("KOVA_CHAT_URL")

CONVERSATIONS = [
    "Hi! I'm Ana. I'm vegetarian and I live in Porto, where I work as a nurse.",
    "Big news: I moved to Lisbon last month, so I don't live in Porto anymore.",
    "I'm not vegetarian anymore, I started eating fish again.",
]


async def with_progress(label: str, operation):
    """Awaits `operation` while showing the seconds it has taken so far."""
    start = time.monotonic()
    task = asyncio.ensure_future(operation)
    live = sys.stdout.isatty()
    if not live:
        print(f"  {label} ...", flush=True)
    while not task.done():
        if live:
            print(f"\r  {label} ... {time.monotonic() - start:4.0f} s", end="", flush=True)
        await asyncio.wait([task], timeout=0.5)
    print(("\r" if live else "") + f"  {label} ... done in {time.monotonic() - start:.1f} s")
    return task.result()


def parsed(text: str) -> dict:
    try:
        value = json.loads(text.strip().removeprefix("```json").removeprefix("```").removesuffix("```"))
        return value if isinstance(value, dict) else {}
    except ValueError:
        return {}


async def raw_memories(memory: kova.AsyncMemory) -> None:
    print("== 1. Raw memories: stored as they stand, found by meaning\n")
    await memory.add(["I'm vegetarian and I love spicy Thai food.", "My daughter Mia starts school in September."],
                     user_id="alice", metadata={"source": "onboarding"}, infer=False)
    await memory.add(["Book me a window seat on flights, please.", "I run 10 km every Sunday morning."],
                     user_id="alice", metadata={"source": "travel-chat"}, infer=False)
    await memory.add("I'm allergic to peanuts.", user_id="bob", infer=False)

    print("Alice, 'what should I cook for dinner?':")
    for hit in (await memory.search("what should I cook for dinner?", user_id="alice", limit=3)).memories:
        print(f"  {hit.score:.3f}  {hit.text}")
    print("Alice's travel chat only, 'airplane seating':")
    travel = (await memory.search("airplane seating", user_id="alice", filters={"source": "travel-chat"},
                                  limit=2)).memories
    for hit in travel:
        print(f"  {hit.score:.3f}  {hit.text}")
    print("Bob, 'food restrictions':")
    for hit in (await memory.search("food restrictions", user_id="bob")).memories:
        print(f"  {hit.score:.3f}  {hit.text}")

    running = (await memory.search("sport and exercise", user_id="alice", limit=1)).memories[0]
    await memory.update(running.id, "I run 15 km every Sunday morning.")
    await memory.delete(travel[0].id)
    for item in (running, travel[0]):
        print(f"History of '{item.text}':")
        for event in await memory.history(item.id):
            print(f"  {event.created_at:%H:%M:%S}  {event.action:<6}  {event.old_value!r} -> {event.new_value!r}")


async def inferred_memories(memory: kova.AsyncMemory, calls: ModelCalls) -> None:
    print("\n== 2. Inferred memories: the LLM decides what memory keeps\n")
    touched: dict[str, str] = {}
    for number, text in enumerate(CONVERSATIONS, 1):
        print(f"Conversation {number}: {text!r}")
        first = len(calls.calls)
        result = await with_progress("the model is reading it", memory.add(text, user_id="ana"))
        for kind, seconds, content, _ in calls.calls[first:]:
            print(f"  {kind} call: {seconds:.1f} s")
            if kind == "facts":
                print(f"    facts extracted: {parsed(content).get('facts', content)}")
            elif kind == "decisions":
                for decision in parsed(content).get("memory", []) or [content]:
                    if isinstance(decision, dict):
                        old = f" (was {decision['old_memory']!r})" if decision.get("old_memory") else ""
                        print(f"    {decision.get('event', '?'):<6} {decision.get('text')!r}{old}")
                    else:
                        print(f"    unreadable reply: {decision!r}")
        if not result.changes:
            print("  memory unchanged")
        for change in result.changes:
            touched[change.id] = change.new_value or change.old_value or ""
        print()

    print("Ana, 'where does she live and what does she eat?':")
    for hit in (await memory.search("where does she live and what does she eat?", user_id="ana")).memories:
        print(f"  {hit.score:.3f}  {hit.text}")
    print("History of every memory the model touched:")
    for memory_id in touched:
        for event in await memory.history(memory_id):
            print(f"  {event.action:<6}  {event.old_value!r} -> {event.new_value!r}")


async def main() -> None:
    config = {"embedding": {"base_url": EMBEDDING_URL, "api_key": "", "model": "e5-small", "dims": 384}}
    calls = None
    if CHAT_URL:
        calls = ModelCalls(CHAT_URL, os.environ.get("KOVA_CHAT_API_KEY", ""))
        config["llm"] = {"base_url": await calls.start(), "api_key": "",
                         "model": os.environ.get("KOVA_CHAT_MODEL", "gpt-4.1-nano")}
    # Memories, history and graph are kept in one file of this directory.
    home = tempfile.mkdtemp(prefix="kova-quickstart-")
    async with await kova.AsyncMemory.create(config, home=home) as memory:
        await raw_memories(memory)
        if calls:
            await inferred_memories(memory, calls)
        else:
            print("\n(Set KOVA_CHAT_URL, KOVA_CHAT_MODEL and KOVA_CHAT_API_KEY to run inferred memories.)")
    print(f"\nEverything above is kept in {home}/memory.db.")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)
