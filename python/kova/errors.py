"""Kova's exceptions: one class per kind of failure, all of them KovaError."""

from __future__ import annotations

from typing import NoReturn


class KovaError(RuntimeError):
    """A failure reported by Kova. `kind` names the variant ("not_found",
    "http", ...); the message is the engine's own text."""

    kind: str = "other"


class ConfigError(KovaError):
    """The configuration is invalid, or names something this build lacks."""

    kind = "config"


class NotFoundError(KovaError):
    """No memory has the given identifier."""

    kind = "not_found"


class InvalidArgumentError(KovaError, ValueError):
    """An argument could not be used (a malformed identifier, say)."""

    kind = "invalid_argument"


class HttpError(KovaError):
    """A model service could not be reached, or the exchange failed."""

    kind = "http"


class LlmError(KovaError):
    """The chat model answered with an error status or an unusable reply."""

    kind = "llm"


class EmbeddingError(KovaError):
    """The embedding model answered with an error status or an unusable reply."""

    kind = "embedding"


class RerankerError(KovaError):
    """The reranker failed."""

    kind = "reranker"


class SerializationError(KovaError):
    """A model's reply was not the JSON that was asked for."""

    kind = "serialization"


class JsonError(KovaError):
    """JSON text could not be read."""

    kind = "json"


class VectorStoreError(KovaError):
    """The vector index failed (its file is refused or in use, say)."""

    kind = "vector_store"


class HistoryError(KovaError):
    """The history database failed."""

    kind = "history"


class SqliteError(KovaError):
    """SQLite reported a failure."""

    kind = "sqlite"


class GraphStoreError(KovaError):
    """The graph store failed."""

    kind = "graph_store"


class ClosedError(KovaError):
    """The memory was closed; make a new one."""

    kind = "closed"


_BY_KIND: dict[str, type[KovaError]] = {
    cls.kind: cls
    for cls in (ConfigError, NotFoundError, InvalidArgumentError, HttpError, LlmError, EmbeddingError,
                RerankerError, SerializationError, JsonError, VectorStoreError, HistoryError, SqliteError,
                GraphStoreError)
}


def raise_translated(error: RuntimeError) -> NoReturn:
    """Re-raises an engine error as the KovaError subclass of its kind."""
    kind = getattr(error, "kind", None)
    if not isinstance(kind, str):
        raise error
    raise _BY_KIND.get(kind, KovaError)(*error.args) from None
