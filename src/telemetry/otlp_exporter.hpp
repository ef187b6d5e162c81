// The OTLP/gRPC span exporter: batches of spans sent to a collector's
// TraceService/Export, under one resource and the instrumentation scope "kova".
#pragma once

#include <chrono>
#include <functional>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "telemetry/batch_processor.hpp"

namespace kova::telemetry {

struct ExporterOptions {
  std::string endpoint;                           // "http://host:port" or "https://host:port"
  std::vector<Attribute> resource;                // "service.name" and the rest
  std::chrono::milliseconds timeout{10000};       // per export call
  bool gzip = false;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as gRPC metadata
};

// The endpoint to use: `configured` when not empty, else the variable
// OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, else OTEL_EXPORTER_OTLP_ENDPOINT, else
// the loopback collector. `getenv` is injected for tests.
std::string resolve_endpoint(std::string_view configured,
                             const std::function<const char*(const char*)>& getenv);

// Timeout, compression and headers from the standard OTEL_EXPORTER_OTLP_*
// variables (the TRACES_ ones first); the endpoint and resource are left to
// the caller.
ExporterOptions exporter_options_from_env(const std::function<const char*(const char*)>& getenv);

// The gRPC channel target and whether it uses TLS, or a Config-ready error
// text when `endpoint` is not "http://" or "https://" followed by a host and
// a port.
struct EndpointTarget {
  std::string target;
  bool tls = false;
};
std::expected<EndpointTarget, std::string> parse_endpoint(std::string_view endpoint);

// Fails with the reason as text when the endpoint cannot be used. Building
// never connects: the channel connects on the first export.
std::expected<std::unique_ptr<SpanExporter>, std::string> make_otlp_exporter(ExporterOptions options);

}  // namespace kova::telemetry
