import pathlib

import _kova


def test_module_is_one_abi3_extension():
    path = pathlib.Path(_kova.__file__)
    assert path.name == "_kova.abi3.so"
    assert _kova.__version__ == "0.1.0"


def test_type_stubs_are_installed_beside_the_module():
    here = pathlib.Path(_kova.__file__).parent
    assert (here / "_kova.pyi").is_file()
    assert (here / "py.typed").is_file()
