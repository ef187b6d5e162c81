"""Kova: long-term memory for applications built on large language models."""

import asyncio
from typing import Literal, Sequence, final

@final
class PyMemoryEngine:
    """Python wrapper of MemoryEngine: each method blocks until its operation is done."""

    def __init__(self, config_json: str | None = None) -> None: ...
    def add(
        self,
        messages: Sequence[tuple[str, str]],
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        metadata: str | None = None,
        infer: bool | None = None,
    ) -> PyAddResult: ...
    def search(
        self,
        query: str,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        limit: int = 5,
        filters: str | None = None,
        rerank: bool | None = None,
        mode: Literal["vector", "keyword", "hybrid"] | None = None,
    ) -> PySearchResult: ...
    def get(self, memory_id: str) -> PyMemoryItem: ...
    def get_all(
        self,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        filters: str | None = None,
    ) -> list[PyMemoryItem]: ...
    def update(self, memory_id: str, new_text: str) -> None: ...
    def delete(self, memory_id: str) -> None: ...
    def delete_all(self, user_id: str | None = None, agent_id: str | None = None, run_id: str | None = None) -> None: ...
    def history(self, memory_id: str) -> list[PyMemoryEvent]: ...
    def reset(self) -> None: ...

@final
class PyAsyncMemoryEngine:
    """MemoryEngine for asyncio: every method returns a future of the calling thread's running loop."""

    @classmethod
    def create(cls, config_json: str | None = None) -> asyncio.Future[PyAsyncMemoryEngine]: ...
    def add(
        self,
        messages: Sequence[tuple[str, str]],
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        metadata: str | None = None,
        infer: bool | None = None,
    ) -> asyncio.Future[PyAddResult]: ...
    def search(
        self,
        query: str,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        limit: int = 5,
        filters: str | None = None,
        rerank: bool | None = None,
        mode: Literal["vector", "keyword", "hybrid"] | None = None,
    ) -> asyncio.Future[PySearchResult]: ...
    def get(self, memory_id: str) -> asyncio.Future[PyMemoryItem]: ...
    def get_all(
        self,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        filters: str | None = None,
    ) -> asyncio.Future[list[PyMemoryItem]]: ...
    def update(self, memory_id: str, new_text: str) -> asyncio.Future[None]: ...
    def delete(self, memory_id: str) -> asyncio.Future[None]: ...
    def delete_all(self, user_id: str | None = None, agent_id: str | None = None, run_id: str | None = None) -> asyncio.Future[None]: ...
    def history(self, memory_id: str) -> asyncio.Future[list[PyMemoryEvent]]: ...
    def reset(self) -> asyncio.Future[None]: ...

@final
class PyMemoryItem:
    @property
    def id(self) -> str: ...
    @property
    def text(self) -> str: ...
    @property
    def user_id(self) -> str | None: ...
    @property
    def agent_id(self) -> str | None: ...
    @property
    def run_id(self) -> str | None: ...
    @property
    def metadata(self) -> str: ...
    @property
    def created_at(self) -> str: ...
    @property
    def updated_at(self) -> str: ...
    @property
    def score(self) -> float | None: ...

@final
class PyMemoryActionResult:
    @property
    def id(self) -> str: ...
    @property
    def action(self) -> str: ...
    @property
    def old_value(self) -> str | None: ...
    @property
    def new_value(self) -> str | None: ...

@final
class PyGraphRelation:
    @property
    def source(self) -> str: ...
    @property
    def relationship(self) -> str: ...
    @property
    def destination(self) -> str: ...

@final
class PyAddResult:
    @property
    def results(self) -> list[PyMemoryActionResult]: ...
    @property
    def relations(self) -> list[PyGraphRelation]: ...

@final
class PySearchResult:
    @property
    def memories(self) -> list[PyMemoryItem]: ...
    @property
    def relations(self) -> list[PyGraphRelation]: ...

@final
class PyMemoryEvent:
    @property
    def id(self) -> str: ...
    @property
    def memory_id(self) -> str: ...
    @property
    def old_value(self) -> str | None: ...
    @property
    def new_value(self) -> str | None: ...
    @property
    def action(self) -> str: ...
    @property
    def created_at(self) -> str: ...
def init_telemetry(config_json: str | None = None) -> None:
    """Starts console output and OTLP span export, once per process."""

def shutdown_telemetry() -> None:
    """Exports the spans still queued and stops the exporter."""
