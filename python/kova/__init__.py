"""Kova: long-term memory for applications built on large language models.

    import kova

    with kova.Memory() as memory:
        memory.add("I'm vegetarian", user_id="alice")
        hits = memory.search("what should I cook?", user_id="alice").memories
"""

from .config import Config, data_directory
from .errors import (ClosedError, ConfigError, EmbeddingError, GraphStoreError, HistoryError, HttpError,
                     InvalidArgumentError, JsonError, KovaError, LlmError, NotFoundError, RerankerError,
                     SerializationError, SqliteError, VectorStoreError)
from .memory import AsyncMemory, Memory, Messages, SearchMode
from .results import Action, AddResult, MemoryChange, MemoryEvent, MemoryItem, Relation, SearchResult
from .telemetry import init_telemetry, shutdown_telemetry

__all__ = [
    "Action", "AddResult", "AsyncMemory", "ClosedError", "Config", "ConfigError", "EmbeddingError",
    "GraphStoreError", "HistoryError", "HttpError", "InvalidArgumentError", "JsonError", "KovaError", "LlmError",
    "Memory", "MemoryChange", "MemoryEvent", "MemoryItem", "Messages", "NotFoundError", "Relation",
    "RerankerError", "SearchMode", "SearchResult", "SerializationError", "SqliteError", "VectorStoreError",
    "data_directory", "init_telemetry", "shutdown_telemetry",
]
