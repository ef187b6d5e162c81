"""How well the inferred add does its job, on 20 short conversations of our
own, each with the memories that already exist and what a careful person
expects to happen. Runs them through the real engine against any
OpenAI-compatible chat endpoint and reports facts found, outcomes correct,
replies that failed to parse, and seconds and tokens per add.

    python bench/inferred_quality.py --chat-url URL --embedding-url URL [--model NAME] [--prompt FILE]

The cases were written before any model's answers were seen; change them
only to fix a case, never to suit a model. Expected outcomes are judged on
the final state of memory, so that equivalent decisions (UPDATE, or DELETE
then ADD) count alike:
  ADD     a new memory contains the keywords
  UPDATE  the memory's old text is gone, and some memory contains the keywords
  DELETE  the memory's old text is gone
  NONE    the memory is still there, unchanged
New memories that no expected outcome asked for are counted apart.
Keywords are lower-case substrings; a tuple of them means any one of them.
"""

import argparse
import asyncio
import json
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "scripts"))

import kova  # noqa: E402
from model_calls import ModelCalls  # noqa: E402

CASES = [
    {"existing": [], "say": "I'm allergic to peanuts.",
     "facts": [["peanut"]], "expect": [("ADD", None, ["peanut"])]},
    {"existing": ["Lives in Porto"], "say": "I moved to Lisbon last month.",
     "facts": [["lisbon"]], "expect": [("UPDATE", 0, ["lisbon"])]},
    {"existing": ["Is vegetarian"], "say": "I eat fish again, so I'm no longer vegetarian.",
     "facts": [["fish"]], "expect": [("DELETE", 0, None), ("ADD", None, ["fish"])]},
    {"existing": ["Likes coffee"], "say": "I love coffee, especially a double espresso in the morning.",
     "facts": [["espresso"]], "expect": [("UPDATE", 0, ["espresso"])]},
    {"existing": ["Has a dog named Max"], "say": "What's the weather going to be like tomorrow?",
     "facts": [], "expect": [("NONE", 0, None)]},
    {"existing": [], "say": "My name is Ben and I work as a software engineer at a bank.",
     "facts": [["ben"], ["engineer"]], "expect": [("ADD", None, ["ben"]), ("ADD", None, ["engineer"])]},
    {"existing": ["Works as a teacher"], "say": "I quit teaching and now I work as a baker.",
     "facts": [["baker"]], "expect": [("UPDATE", 0, ["baker"])]},
    {"existing": ["Has two children"], "say": "Our third child was born last week!",
     "facts": [[("third", "three", "3")]], "expect": [("UPDATE", 0, [("third", "three", "3")])]},
    {"existing": ["Plays tennis on weekends"], "say": "I had to stop playing tennis after my knee injury.",
     "facts": [["tennis"]], "expect": [("DELETE", 0, None)]},
    {"existing": ["Birthday is on March 3"], "say": "Remind me, when is my birthday?",
     "facts": [], "expect": [("NONE", 0, None)]},
    {"existing": [], "say": "I'm training for the Berlin marathon in September.",
     "facts": [["marathon"]], "expect": [("ADD", None, ["marathon"])]},
    {"existing": ["Favourite colour is blue"], "say": "My favourite colour is actually green now.",
     "facts": [["green"]], "expect": [("UPDATE", 0, ["green"])]},
    {"existing": ["Lives in Madrid", "Speaks Spanish"], "say": "I've started learning Japanese too.",
     "facts": [["japanese"]], "expect": [("NONE", 0, None), ("NONE", 1, None), ("ADD", None, ["japanese"])]},
    {"existing": ["Allergic to cats"], "say": "Good news: the allergy test showed I'm not allergic to cats after all.",
     "facts": [["cat"]], "expect": [("DELETE", 0, None)]},
    {"existing": [], "say": [("user", "I just adopted a kitten called Miso."),
                             ("assistant", "Congratulations! How old is Miso?"),
                             ("user", "She's ten weeks old.")],
     "facts": [["miso"]], "expect": [("ADD", None, ["miso"])]},
    {"existing": ["Drives a Toyota"], "say": "I sold my car and now I cycle everywhere.",
     "facts": [[("cycl", "bike", "bicycle")]], "expect": [("DELETE", 0, None), ("ADD", None, [("cycl", "bike")])]},
    {"existing": ["Prefers window seats on flights"], "say": "Please book me a window seat again for Friday's flight.",
     "facts": [], "expect": [("NONE", 0, None)]},
    {"existing": [], "say": "I don't eat pork, for religious reasons.",
     "facts": [["pork"]], "expect": [("ADD", None, ["pork"])]},
    {"existing": ["Works at Acme Corp"], "say": "Today was my last day at Acme; on Monday I start at Globex.",
     "facts": [["globex"]], "expect": [("UPDATE", 0, ["globex"])]},
    {"existing": ["Is married to Sam"], "say": "Sam and I celebrated our tenth wedding anniversary yesterday.",
     "facts": [["anniversary"]], "expect": [("NONE", 0, None)]},
]


def contains(text, keywords):
    text = text.lower()
    return all(any(k in text for k in (word if isinstance(word, tuple) else (word,))) for word in keywords)


def judge(case, before, after):
    """Expected outcomes met, out of the case's, and the new memories that no
    expected outcome asked for, given the memories before (existing, by
    index) and after the add (id -> text)."""
    met = 0
    new_texts = [text for memory_id, text in after.items() if memory_id not in before.values()]
    for event, index, keywords in case["expect"]:
        old_id = before.get(index)
        old_text = case["existing"][index] if index is not None else None
        gone = old_id is not None and after.get(old_id) != old_text
        if event == "ADD":
            met += any(contains(text, keywords) for text in new_texts)
        elif event == "UPDATE":
            met += gone and any(contains(text, keywords) for text in after.values())
        elif event == "DELETE":
            met += gone
        elif event == "NONE":
            met += not gone
    wanted = [keywords for event, _, keywords in case["expect"] if event in ("ADD", "UPDATE")]
    extra = sum(not any(contains(text, keywords) for keywords in wanted) for text in new_texts)
    return met, extra


async def run(args):
    calls = ModelCalls(args.chat_url, args.api_key)
    config = {"llm": {"base_url": await calls.start(), "api_key": "", "model": args.model},
              "embedding": {"base_url": args.embedding_url, "api_key": "", "model": "e5-small", "dims": 384}}
    if args.prompt:
        config["custom_update_memory_prompt"] = pathlib.Path(args.prompt).read_text()
    totals = {"facts": 0, "facts_found": 0, "outcomes": 0, "outcomes_met": 0, "parse_failures": 0,
              "other_failures": 0, "extra_memories": 0, "seconds": 0.0, "tokens": 0}
    for number, case in enumerate(CASES, 1):
        async with await kova.AsyncMemory.create(config, home=tempfile.mkdtemp(prefix="kova-quality-")) as memory:
            before = {}
            if case["existing"]:
                added = await memory.add(case["existing"], user_id="u", infer=False)
                before = {i: change.id for i, change in enumerate(added.changes)}
            say = case["say"]
            messages = [("user", say)] if isinstance(say, str) else say
            first = len(calls.calls)
            start = time.monotonic()
            try:
                await memory.add(messages, user_id="u")
            except kova.SerializationError:
                totals["parse_failures"] += 1
            except kova.KovaError as error:
                totals["other_failures"] += 1
                print(f"case {number}: {error}", file=sys.stderr)
            totals["seconds"] += time.monotonic() - start
            after = {m.id: m.text for m in await memory.get_all(user_id="u")}
        replies = calls.calls[first:]
        totals["tokens"] += sum(tokens for *_, tokens in replies)
        extracted = []
        for kind, _, content, _ in replies:
            if kind == "facts":
                try:
                    extracted = [str(f) for f in json.loads(content).get("facts", [])]
                except (ValueError, AttributeError):
                    pass
        found = sum(any(contains(fact, keywords) for fact in extracted) for keywords in case["facts"])
        met, extra = judge(case, before, after)
        totals["extra_memories"] += extra
        totals["facts"] += len(case["facts"])
        totals["facts_found"] += found
        totals["outcomes"] += len(case["expect"])
        totals["outcomes_met"] += met
        print(f"case {number:2}: facts {found}/{len(case['facts'])}, outcomes {met}/{len(case['expect'])}; "
              f"extracted {extracted}; memory now {sorted(after.values())}", flush=True)
    adds = len(CASES)
    print(json.dumps({
        "model": args.model, "cases": adds,
        "facts_found": f"{totals['facts_found']}/{totals['facts']}",
        "outcomes_correct": f"{totals['outcomes_met']}/{totals['outcomes']}",
        "extra_memories": totals["extra_memories"], "parse_failures": totals["parse_failures"], "other_failures": totals["other_failures"],
        "seconds_per_add": round(totals["seconds"] / adds, 1), "tokens_per_add": round(totals["tokens"] / adds),
    }))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chat-url", required=True)
    parser.add_argument("--embedding-url", required=True)
    parser.add_argument("--api-key", default="")
    parser.add_argument("--model", default="local")
    parser.add_argument("--prompt", help="a file holding a custom update-memory prompt")
    asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    main()
