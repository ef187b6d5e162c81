"""Kova quickstart: store a few conversations, search them by meaning, edit
one memory and read its history.

Needs an OpenAI-compatible embeddings endpoint (scripts/demo starts a local
one) given by KOVA_EMBEDDING_URL. With KOVA_CHAT_URL, KOVA_CHAT_MODEL and
KOVA_CHAT_API_KEY set as well, it also lets the LLM infer facts.
"""

import os
import tempfile

import kova

embedding_url = os.environ.get("KOVA_EMBEDDING_URL", "http://127.0.0.1:8000/v1")
chat_url = os.environ.get("KOVA_CHAT_URL")

config = {"embedding": {"base_url": embedding_url, "api_key": "", "model": "e5-small", "dims": 384}}
if chat_url:
    config["llm"] = {"base_url": chat_url, "api_key": os.environ.get("KOVA_CHAT_API_KEY", ""),
                     "model": os.environ.get("KOVA_CHAT_MODEL", "gpt-4.1-nano")}

# Memories, history and graph are kept in one file of this directory.
memory = kova.Memory(config, home=tempfile.mkdtemp(prefix="kova-quickstart-"))

# Store conversations as they stand (no LLM involved), with scope and metadata.
memory.add([("user", "I'm vegetarian and I love spicy Thai food."),
            ("user", "My daughter Mia starts school in September.")],
           user_id="alice", metadata={"source": "onboarding"}, infer=False)
memory.add([("user", "Book me a window seat on flights, please."),
            ("user", "I run 10 km every Sunday morning.")],
           user_id="alice", metadata={"source": "travel-chat"}, infer=False)
memory.add([("user", "I'm allergic to peanuts.")], user_id="bob", infer=False)

print("Search alice's memories for 'what should I cook for dinner?':")
for hit in memory.search("what should I cook for dinner?", user_id="alice", limit=3).memories:
    print(f"  {hit.score:.3f}  {hit.text}")

print("\nOnly memories from the travel chat, for 'airplane seating':")
travel = memory.search("airplane seating", user_id="alice", filters={"source": "travel-chat"}, limit=2)
for hit in travel.memories:
    print(f"  {hit.score:.3f}  {hit.text}")

print("\nBob's memories for 'food restrictions':")
for hit in memory.search("food restrictions", user_id="bob").memories:
    print(f"  {hit.score:.3f}  {hit.text}")

# Edit one memory, delete another, and read the audit trail.
running = memory.search("sport and exercise", user_id="alice", limit=1).memories[0]
memory.update(running.id, "I run 15 km every Sunday morning.")
seat = travel.memories[0]
memory.delete(seat.id)

print(f"\nHistory of {running.id}:")
for event in memory.history(running.id):
    print(f"  {event.created_at:%Y-%m-%d %H:%M:%S}  {event.action:<6}  {event.old_value!r} -> {event.new_value!r}")
print(f"History of {seat.id}:")
for event in memory.history(seat.id):
    print(f"  {event.created_at:%Y-%m-%d %H:%M:%S}  {event.action:<6}  {event.old_value!r} -> {event.new_value!r}")

print(f"\nAlice now has {len(memory.get_all(user_id='alice'))} memories:")
for item in memory.get_all(user_id="alice"):
    print(f"  {item.text}  (metadata {item.metadata})")

if chat_url:
    print("\nInferred add: the LLM extracts facts and decides how memory changes.")
    result = memory.add([("user", "Actually I stopped being vegetarian, and I now love sushi.")], user_id="alice")
    for change in result.changes:
        print(f"  {change.action:<6}  {change.old_value!r} -> {change.new_value!r}")
else:
    print("\n(Set KOVA_CHAT_URL, KOVA_CHAT_MODEL and KOVA_CHAT_API_KEY to also run an inferred add.)")
