"""Memory and AsyncMemory: the engine with a Python face."""

from __future__ import annotations

import json
import os
from collections.abc import Awaitable, Callable, Mapping, Sequence
from types import TracebackType
from typing import Any, Generic, Literal, TypeVar, Union

import _kova

from . import results
from .config import Config, build_config
from .errors import ClosedError, raise_translated
from .results import AddResult, MemoryEvent, MemoryItem, SearchResult

#: What add() takes: one user message, or a sequence of messages, each a
#: chat-completions dict, a (role, content) pair or a plain user message.
Messages = Union[str, Sequence[Union[Mapping[str, str], tuple[str, str], str]]]

#: How search ranks memories: by meaning, by keywords (BM25), or both fused.
SearchMode = Literal["vector", "keyword", "hybrid"]

T = TypeVar("T")
E = TypeVar("E", _kova.PyMemoryEngine, _kova.PyAsyncMemoryEngine)


def _messages(messages: Messages) -> list[tuple[str, str]]:
    if isinstance(messages, str):
        return [("user", messages)]
    pairs: list[tuple[str, str]] = []
    for message in messages:
        if isinstance(message, str):
            pairs.append(("user", message))
        elif isinstance(message, Mapping):
            try:
                pairs.append((message["role"], message["content"]))
            except KeyError as missing:
                raise ValueError(f"a message dict needs 'role' and 'content', this one lacks {missing}") from None
        else:
            role, content = message
            pairs.append((role, content))
    return pairs


def _json(value: Mapping[str, Any] | None) -> str | None:
    return None if value is None else json.dumps(value)


class _Closable(Generic[E]):
    """The engine a memory holds until it is closed."""

    def __init__(self, engine: E) -> None:
        self._held: E | None = engine

    def close(self) -> None:
        """Releases the engine and its files at once; every later call raises ClosedError."""
        self._held = None

    @property
    def closed(self) -> bool:
        return self._held is None

    def _engine(self) -> E:
        if self._held is None:
            raise ClosedError(f"this {type(self).__name__} is closed; create a new one")
        return self._held


def _call(function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    try:
        return function(*args, **kwargs)
    except RuntimeError as error:
        raise_translated(error)


async def _await(function: Callable[..., Awaitable[T]], *args: Any, **kwargs: Any) -> T:
    # The call itself raises for bad arguments; awaiting raises the rest.
    try:
        return await function(*args, **kwargs)
    except RuntimeError as error:
        raise_translated(error)


class Memory(_Closable[_kova.PyMemoryEngine]):
    """Long-term memory for one application, kept in a file by default.

    `config` is the engine configuration as a dict, JSON text or a
    pathlib.Path to a JSON file; the keyword arguments fill what it leaves
    out. An API key that neither gives is taken from $OPENAI_API_KEY, a base
    URL from $OPENAI_BASE_URL. Memories, history and a flat graph live in
    `memory.db` of the data directory (`home`, else $KOVA_HOME, else
    $XDG_DATA_HOME/kova or ~/.local/share/kova) unless the configuration
    names files of its own, or `in_memory` is true. One Memory owns that file
    at a time. Calls block until done; use it as a context manager to close
    it when done.
    """

    def __init__(self, config: Config | None = None, *, home: str | os.PathLike[str] | None = None,
                 in_memory: bool = False, base_url: str | None = None, api_key: str | None = None,
                 llm_model: str | None = None, embedding_model: str | None = None) -> None:
        text = build_config(config, home=home, in_memory=in_memory, base_url=base_url, api_key=api_key,
                            llm_model=llm_model, embedding_model=embedding_model)
        super().__init__(_call(_kova.PyMemoryEngine, text))

    def __enter__(self) -> Memory:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def add(self, messages: Messages, *, user_id: str | None = None, agent_id: str | None = None,
            run_id: str | None = None, metadata: Mapping[str, Any] | None = None, infer: bool = True) -> AddResult:
        """Stores a conversation: with `infer`, what the LLM decides its facts
        change; without, every non-system message as it stands."""
        raw = _call(self._engine().add, _messages(messages), user_id=user_id, agent_id=agent_id, run_id=run_id,
                    metadata=_json(metadata), infer=infer)
        return results.add_result(raw)

    def search(self, query: str, *, user_id: str | None = None, agent_id: str | None = None,
               run_id: str | None = None, limit: int = 5, filters: Mapping[str, Any] | None = None,
               rerank: bool | None = None, mode: SearchMode | None = None) -> SearchResult:
        """The memories nearest to `query` within the scope and filters, best first.

        `mode` overrides the configured search mode for this call: "vector"
        ranks by meaning; "keyword" by the BM25 score of the query's words in
        the memories' texts; "hybrid" fuses both rankings, and each score is
        then the fused rank score, 1.0 for a memory first in both."""
        raw = _call(self._engine().search, query, user_id=user_id, agent_id=agent_id, run_id=run_id, limit=limit,
                    filters=_json(filters), rerank=rerank, mode=mode)
        return results.search_result(raw)

    def get(self, memory_id: str) -> MemoryItem:
        """One memory; NotFoundError when there is none with that id."""
        return results.item(_call(self._engine().get, memory_id))

    def get_all(self, *, user_id: str | None = None, agent_id: str | None = None, run_id: str | None = None,
                filters: Mapping[str, Any] | None = None) -> list[MemoryItem]:
        raw = _call(self._engine().get_all, user_id=user_id, agent_id=agent_id, run_id=run_id,
                    filters=_json(filters))
        return [results.item(m) for m in raw]

    def update(self, memory_id: str, text: str) -> None:
        _call(self._engine().update, memory_id, text)

    def delete(self, memory_id: str) -> None:
        _call(self._engine().delete, memory_id)

    def delete_all(self, *, user_id: str | None = None, agent_id: str | None = None,
                   run_id: str | None = None) -> None:
        _call(self._engine().delete_all, user_id=user_id, agent_id=agent_id, run_id=run_id)

    def history(self, memory_id: str) -> list[MemoryEvent]:
        """Every change of the memory, oldest first."""
        return [results.event(e) for e in _call(self._engine().history, memory_id)]

    def reset(self) -> None:
        """Deletes every memory, history row and relation."""
        _call(self._engine().reset)


class AsyncMemory(_Closable[_kova.PyAsyncMemoryEngine]):
    """Memory for asyncio programs: build it with `await AsyncMemory.create(...)`
    (same arguments as Memory); every method is a coroutine."""

    def __init__(self, engine: _kova.PyAsyncMemoryEngine) -> None:
        """Use AsyncMemory.create()."""
        super().__init__(engine)

    @classmethod
    async def create(cls, config: Config | None = None, *, home: str | os.PathLike[str] | None = None,
                     in_memory: bool = False, base_url: str | None = None, api_key: str | None = None,
                     llm_model: str | None = None, embedding_model: str | None = None) -> AsyncMemory:
        text = build_config(config, home=home, in_memory=in_memory, base_url=base_url, api_key=api_key,
                            llm_model=llm_model, embedding_model=embedding_model)
        return cls(await _await(_kova.PyAsyncMemoryEngine.create, text))

    async def __aenter__(self) -> AsyncMemory:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        self.close()

    async def add(self, messages: Messages, *, user_id: str | None = None, agent_id: str | None = None,
                  run_id: str | None = None, metadata: Mapping[str, Any] | None = None,
                  infer: bool = True) -> AddResult:
        raw = await _await(self._engine().add, _messages(messages), user_id=user_id, agent_id=agent_id,
                           run_id=run_id, metadata=_json(metadata), infer=infer)
        return results.add_result(raw)

    async def search(self, query: str, *, user_id: str | None = None, agent_id: str | None = None,
                     run_id: str | None = None, limit: int = 5, filters: Mapping[str, Any] | None = None,
                     rerank: bool | None = None, mode: SearchMode | None = None) -> SearchResult:
        raw = await _await(self._engine().search, query, user_id=user_id, agent_id=agent_id, run_id=run_id,
                           limit=limit, filters=_json(filters), rerank=rerank, mode=mode)
        return results.search_result(raw)

    async def get(self, memory_id: str) -> MemoryItem:
        return results.item(await _await(self._engine().get, memory_id))

    async def get_all(self, *, user_id: str | None = None, agent_id: str | None = None,
                      run_id: str | None = None, filters: Mapping[str, Any] | None = None) -> list[MemoryItem]:
        raw = await _await(self._engine().get_all, user_id=user_id, agent_id=agent_id, run_id=run_id,
                           filters=_json(filters))
        return [results.item(m) for m in raw]

    async def update(self, memory_id: str, text: str) -> None:
        await _await(self._engine().update, memory_id, text)

    async def delete(self, memory_id: str) -> None:
        await _await(self._engine().delete, memory_id)

    async def delete_all(self, *, user_id: str | None = None, agent_id: str | None = None,
                         run_id: str | None = None) -> None:
        await _await(self._engine().delete_all, user_id=user_id, agent_id=agent_id, run_id=run_id)

    async def history(self, memory_id: str) -> list[MemoryEvent]:
        return [results.event(e) for e in await _await(self._engine().history, memory_id)]

    async def reset(self) -> None:
        await _await(self._engine().reset)
