"""How the package turns what a caller has at hand into the engine's
configuration JSON."""

from __future__ import annotations

import json
import os
import pathlib
from collections.abc import Mapping
from typing import Any, Union

from .errors import ConfigError

#: A configuration: a dict, JSON text, or the path of a JSON file.
Config = Union[Mapping[str, Any], str, pathlib.Path]

# The engine's own defaults for the OpenAI sections, needed here only to
# build a section that carries a key taken from the environment.
_OPENAI_BASE_URL = "https://api.openai.com/v1"
_DEFAULT_MODELS = {"llm": "gpt-4.1-nano", "embedding": "text-embedding-3-small"}

#: The file, inside the data directory, that keeps memories, history and graph.
DATA_FILE = "memory.db"


def data_directory(home: str | os.PathLike[str] | None = None) -> pathlib.Path:
    """Where a Memory keeps its file: `home` when given, else $KOVA_HOME, else
    $XDG_DATA_HOME/kova, else ~/.local/share/kova. Created when missing."""
    if home is not None:
        path = pathlib.Path(home)
    elif os.environ.get("KOVA_HOME"):
        path = pathlib.Path(os.environ["KOVA_HOME"])
    else:
        base = os.environ.get("XDG_DATA_HOME") or str(pathlib.Path.home() / ".local" / "share")
        path = pathlib.Path(base) / "kova"
    path.mkdir(parents=True, exist_ok=True)
    return path


def _as_dict(config: Config | None) -> dict[str, Any]:
    if config is None:
        return {}
    if isinstance(config, pathlib.Path):
        try:
            config = config.read_text(encoding="utf-8")
        except OSError as error:
            raise ConfigError(f"Invalid config: cannot read {config}: {error.strerror}") from None
    if isinstance(config, str):
        try:
            loaded = json.loads(config)
        except json.JSONDecodeError as error:
            raise ConfigError(f"Invalid config: {error}") from None
        if not isinstance(loaded, dict):
            raise ConfigError("Invalid config: expected a JSON object")
        return loaded
    copy: dict[str, Any] = json.loads(json.dumps(config))  # a deep copy that also checks it is JSON
    return copy


def build_config(config: Config | None, *, home: str | os.PathLike[str] | None, in_memory: bool,
                 base_url: str | None, api_key: str | None, llm_model: str | None,
                 embedding_model: str | None) -> str:
    """The engine configuration JSON for a Memory's arguments.

    Keyword arguments fill the llm and embedding sections (base URL, key and
    model) where the configuration leaves them out; a key still missing is
    taken from $OPENAI_API_KEY, and a base URL from $OPENAI_BASE_URL. Unless
    `in_memory`, memories, history and a flat graph are kept in one file of
    the data directory wherever the configuration names no file of its own.
    """
    result = _as_dict(config)
    base_url = base_url or os.environ.get("OPENAI_BASE_URL") or _OPENAI_BASE_URL
    api_key = api_key if api_key is not None else os.environ.get("OPENAI_API_KEY", "")
    models = {"llm": llm_model, "embedding": embedding_model}
    for name in ("llm", "embedding"):
        section = result.setdefault(name, {})
        if not isinstance(section, dict):
            raise ConfigError(f"Invalid config: `{name}` must be an object")
        section.setdefault("base_url", base_url)
        section.setdefault("api_key", api_key)
        section.setdefault("model", models[name] or _DEFAULT_MODELS[name])

    if in_memory:
        result.setdefault("history", {}).setdefault("db_path", ":memory:")
        return json.dumps(result)
    file = str(data_directory(home) / DATA_FILE)
    vector = result.setdefault("vector", {})
    if vector.get("provider", "flat") == "flat":
        vector.setdefault("path", file)
    history = result.setdefault("history", {})
    history.setdefault("db_path", vector.get("path", file))
    graph = result.get("graph")
    if isinstance(graph, dict) and graph.get("provider", "flat") == "flat":
        graph.setdefault("path", file)
    return json.dumps(result)
