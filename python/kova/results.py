"""What Kova's calls return: small immutable records with Python types."""

from __future__ import annotations

import json
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Literal, cast

import _kova

Action = Literal["ADD", "UPDATE", "DELETE", "NONE"]


def _timestamp(text: str) -> datetime | None:
    """The engine's "%Y-%m-%dT%H:%M:%SZ" text as an aware datetime; None when empty."""
    if not text:
        return None
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)


@dataclass(frozen=True, slots=True)
class MemoryItem:
    """One stored memory."""

    id: str
    text: str
    user_id: str | None
    agent_id: str | None
    run_id: str | None
    metadata: dict[str, Any] | None
    created_at: datetime | None
    updated_at: datetime | None
    score: float | None = None  # similarity (or rerank score) in search results


@dataclass(frozen=True, slots=True)
class MemoryChange:
    """What an add did to one memory."""

    id: str
    action: Action
    old_value: str | None
    new_value: str | None


@dataclass(frozen=True, slots=True)
class Relation:
    """A knowledge-graph relation: source -[relationship]-> destination."""

    source: str
    relationship: str
    destination: str

    def __str__(self) -> str:
        return f"{self.source} -[{self.relationship}]-> {self.destination}"


@dataclass(frozen=True, slots=True)
class AddResult:
    changes: tuple[MemoryChange, ...]
    relations: tuple[Relation, ...]


@dataclass(frozen=True, slots=True)
class SearchResult:
    memories: tuple[MemoryItem, ...]
    relations: tuple[Relation, ...]


@dataclass(frozen=True, slots=True)
class MemoryEvent:
    """One row of a memory's history."""

    id: str
    memory_id: str
    action: Action
    old_value: str | None
    new_value: str | None
    created_at: datetime | None


def item(raw: _kova.PyMemoryItem) -> MemoryItem:
    metadata = json.loads(raw.metadata)
    return MemoryItem(raw.id, raw.text, raw.user_id, raw.agent_id, raw.run_id,
                      metadata if isinstance(metadata, dict) else None,
                      _timestamp(raw.created_at), _timestamp(raw.updated_at), raw.score)


def relations(raw: list[_kova.PyGraphRelation]) -> tuple[Relation, ...]:
    return tuple(Relation(r.source, r.relationship, r.destination) for r in raw)


def add_result(raw: _kova.PyAddResult) -> AddResult:
    changes = tuple(MemoryChange(c.id, cast(Action, c.action), c.old_value, c.new_value) for c in raw.results)
    return AddResult(changes, relations(raw.relations))


def search_result(raw: _kova.PySearchResult) -> SearchResult:
    return SearchResult(tuple(item(m) for m in raw.memories), relations(raw.relations))


def event(raw: _kova.PyMemoryEvent) -> MemoryEvent:
    return MemoryEvent(raw.id, raw.memory_id, cast(Action, raw.action), raw.old_value, raw.new_value,
                       _timestamp(raw.created_at))
