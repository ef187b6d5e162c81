"""Kova's spans to an OpenTelemetry collector, and its events on standard
output or in Python's `logging`.

    import kova

    kova.init_telemetry(otlp_endpoint="http://localhost:4317", console="python")

Call it once per process; `shutdown_telemetry` sends what is still queued.
"""

from __future__ import annotations

import json
from typing import Literal

import _kova

from .errors import raise_translated


def init_telemetry(otlp_endpoint: str | None = None, service_name: str | None = None,
                   console: Literal["stdout", "python"] | None = None) -> None:
    """Starts span export and console output. An empty `otlp_endpoint` takes
    the standard OTEL_EXPORTER_OTLP_* variables. With console="python",
    events go to the logger named after their target (such as
    "kova_store::engine") with their fields as record attributes; the
    KOVA_LOG variable picks which events are passed on (ERROR alone when
    unset). Raises ConfigError when called a second time."""
    given = {"otlp_endpoint": otlp_endpoint, "service_name": service_name, "console": console}
    try:
        _kova.init_telemetry(json.dumps({key: value for key, value in given.items() if value is not None}))
    except RuntimeError as error:
        raise_translated(error)


def shutdown_telemetry() -> None:
    """Exports the spans still queued (waiting at most the export timeout)
    and stops the exporter. Events are still written afterwards."""
    _kova.shutdown_telemetry()
