"""The installed stubs describe the module well enough for a type checker."""

import subprocess
import sys
import textwrap

import pytest

EXAMPLE = textwrap.dedent("""
    import _kova

    engine = _kova.PyMemoryEngine('{"history": {"db_path": ":memory:"}}')
    result: _kova.PyAddResult = engine.add([("user", "hi")], user_id="u", infer=False)
    ids: list[str] = [r.id for r in result.results]
    found = engine.search("hi", limit=3)
    scores: list[float | None] = [m.score for m in found.memories]
    events = engine.history(ids[0])
    actions: list[str] = [e.action for e in events]
""")

WRONG = textwrap.dedent("""
    import _kova

    engine = _kova.PyMemoryEngine()
    count: int = engine.search("hi").memories[0].text
""")


def run_mypy(tmp_path, source):
    path = tmp_path / "example.py"
    path.write_text(source)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", str(path)], capture_output=True, text=True,
                          cwd=tmp_path)


def test_example_type_checks(tmp_path):
    pytest.importorskip("mypy")
    result = run_mypy(tmp_path, EXAMPLE)
    assert result.returncode == 0, result.stdout + result.stderr


def test_wrong_types_are_caught(tmp_path):
    pytest.importorskip("mypy")
    result = run_mypy(tmp_path, WRONG)
    assert result.returncode != 0
    assert "Incompatible types in assignment" in result.stdout
