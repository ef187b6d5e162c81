// Process-wide telemetry: once `init` succeeds, events are written by the
// console layer (standard output, or a queue that the Python module hands to
// `logging`) and every span is exported over OTLP/gRPC in the background.
//
// States: uninitialised, running, shut down. `init` only works from the
// first; `shutdown` only moves running to shut down. The subscriber stays
// installed after `shutdown`, so events are still written; spans are no
// longer exported. Both functions are thread-safe.
#pragma once

#include "core/config.hpp"
#include "core/error.hpp"
#include "telemetry/log_queue.hpp"

namespace kova::telemetry {

// Fails with a Config error "OTLP exporter: ..." when the endpoint cannot be
// used, or "telemetry already initialized" on any call after the first
// success (the endpoint is checked first).
Result<void> init(const TelemetryConfig& config);

// Exports what is queued (waiting at most the export timeout) and stops the
// exporter. Before `init` it does nothing; a second call logs the WARN event
// "failed to shutdown telemetry provider". Never fails.
void shutdown();

// The queue events wait in when `init` was given "console": "python", else
// null. Lives for the rest of the process once set.
LogQueue* log_queue();

}  // namespace kova::telemetry
