"""The README's example: Kova's main job in a dozen lines.

The chat and embedding models come from OPENAI_API_KEY (and OPENAI_BASE_URL
for any OpenAI-compatible server); memories are kept in a file under
~/.local/share/kova, or $KOVA_HOME, so they are still there next run.
"""

import kova

with kova.Memory() as memory:
    # The LLM reads the conversation, extracts facts and decides what to store.
    added = memory.add([{"role": "user", "content": "I'm vegetarian and allergic to peanuts."}], user_id="alice")
    for change in added.changes:
        print(change.action, change.new_value)

    for hit in memory.search("What should I cook tonight?", user_id="alice").memories:
        print(f"{hit.score:.2f}  {hit.text}  (stored {hit.created_at:%Y-%m-%d})")

    try:
        memory.get("01938c6e-0000-7000-8000-000000000000")
    except kova.NotFoundError as error:
        print(error)
