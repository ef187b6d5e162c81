import pathlib

import _kova


def test_module_is_one_abi3_extension():
    path = pathlib.Path(_kova.__file__)
    assert path.name == "_kova.abi3.so"


def test_type_stubs_are_installed_beside_the_module():
    here = pathlib.Path(_kova.__file__).parent
    assert (here / "_kova.pyi").is_file()
    assert (here / "py.typed").is_file()


def test_registered_names_in_order():
    names = [n for n in vars(_kova) if n.startswith("Py")]
    assert names == ["PyMemoryEngine", "PyAsyncMemoryEngine", "PyMemoryItem", "PyMemoryActionResult", "PyGraphRelation",
                     "PyAddResult", "PySearchResult", "PyMemoryEvent"]
    assert _kova.__doc__ is None


def test_text_signatures():
    engine = _kova.PyMemoryEngine
    assert engine.__text_signature__ == "(config_json=None)"
    assert engine.add.__text_signature__ == \
        "($self, messages, user_id=None, agent_id=None, run_id=None, metadata=None, infer=None)"
    assert engine.search.__text_signature__ == \
        "($self, query, user_id=None, agent_id=None, run_id=None, limit=5, filters=None, rerank=None, mode=None)"
    assert engine.reset.__text_signature__ == "($self)"
    assert _kova.PyAsyncMemoryEngine.create.__text_signature__ == "($cls, config_json=None)"
    assert _kova.PyAsyncMemoryEngine.get.__text_signature__ == "($self, memory_id)"
