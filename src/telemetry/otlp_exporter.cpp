/*
 * Builds OTLP/gRPC trace export requests from SpanData and sends them through a TraceService stub.
 * It also reads the exporter settings from the standard OTEL_EXPORTER_OTLP variables.
 * make_otlp_exporter checks the endpoint with parse_endpoint, picks TLS or plain credentials and
 * hands the channel to OtlpGrpcExporter. export_spans puts the spans under one resource and the
 * kova scope. cancel may run on another thread and aborts the call in flight through the shared
 * context pointer.
 */
#include "telemetry/otlp_exporter.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "otlp_trace.grpc.pb.h"

namespace kova::telemetry {
namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

constexpr std::string_view kScopeName = "kova";

// The visitor has one overload for each AttributeValue alternative, each setting the matching
// AnyValue field.
void set_value(otlp::AnyValue& out, const AttributeValue& value) {
  struct Visitor {
    otlp::AnyValue& out;
    void operator()(bool v) const { out.set_bool_value(v); }
    void operator()(std::int64_t v) const { out.set_int_value(v); }
    void operator()(double v) const { out.set_double_value(v); }
    void operator()(const std::string& v) const { out.set_string_value(v); }
  };
  std::visit(Visitor{out}, value);
}

// Works for any repeated KeyValue field, so resource, span and event attributes share it. Each
// attribute appends one KeyValue, in input order.
template <class Repeated>
void set_attributes(Repeated& out, const std::vector<Attribute>& attributes) {
  out.Reserve(static_cast<int>(attributes.size()));
  for (const Attribute& attribute : attributes) {
    otlp::KeyValue* kv = out.Add();
    kv->set_key(attribute.key);
    set_value(*kv->mutable_value(), attribute.value);
  }
}

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& id) {
  // The identifier's raw bytes, in array order, become the protobuf bytes field, with no hex
  // encoding.
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void fill_span(otlp::Span& out, const SpanData& span) {
  out.set_trace_id(bytes_of(span.trace_id));
  out.set_span_id(bytes_of(span.span_id));
  if (span.parent_span_id) out.set_parent_span_id(bytes_of(*span.parent_span_id));
  out.set_flags(1);  // sampled
  out.set_name(span.name);
  out.set_kind(otlp::Span::SPAN_KIND_INTERNAL);
  out.set_start_time_unix_nano(span.start_unix_nano);
  out.set_end_time_unix_nano(span.end_unix_nano);
  set_attributes(*out.mutable_attributes(), span.attributes);
  for (const SpanEventData& event : span.events) {
    otlp::Span::Event* e = out.add_events();
    e->set_time_unix_nano(event.time_unix_nano);
    e->set_name(event.name);
    set_attributes(*e->mutable_attributes(), event.attributes);
  }
}

class OtlpGrpcExporter : public SpanExporter {
 public:
  OtlpGrpcExporter(ExporterOptions options, std::shared_ptr<grpc::Channel> channel)
      : options_(std::move(options)), stub_(otlp::TraceService::NewStub(channel)) {}

  Result<void> export_spans(std::span<const SpanData> spans,
                            std::chrono::steady_clock::time_point deadline) override {
    otlp::ExportTraceServiceRequest request;
    otlp::ResourceSpans* resource_spans = request.add_resource_spans();
    set_attributes(*resource_spans->mutable_resource()->mutable_attributes(), options_.resource);
    otlp::ScopeSpans* scope_spans = resource_spans->add_scope_spans();
    scope_spans->mutable_scope()->set_name(std::string(kScopeName));
    scope_spans->mutable_spans()->Reserve(static_cast<int>(spans.size()));
    for (const SpanData& span : spans) fill_span(*scope_spans->add_spans(), span);

    // The context lives on this stack frame. in_flight_ points at it only between the two locked
    // blocks, so cancel never reaches it after Export returns.
    grpc::ClientContext context;
    {
      std::lock_guard lock(mutex_);
      // Checking cancelled_ and publishing the context under one lock splits cancel into two
      // cases. A cancel that comes first makes this export fail here; a later one finds the
      // context and cancels the call.
      if (cancelled_) return fail(ErrorKind::Other, "OTLP export cancelled: the exporter is shut down");
      in_flight_ = &context;
    }
    auto now = std::chrono::steady_clock::now();
    // gRPC takes a system_clock deadline, so the steady-clock time left is added to the system
    // clock's now, capped by the per-call timeout. For example, 5 s left with the default 10000 ms
    // gives a 5 s deadline.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::min<std::chrono::steady_clock::duration>(deadline - now, options_.timeout));
    if (options_.gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    for (const auto& [key, value] : options_.headers) context.AddMetadata(key, value);
    otlp::ExportTraceServiceResponse response;
    grpc::Status status = stub_->Export(&context, request, &response);
    {
      std::lock_guard lock(mutex_);
      in_flight_ = nullptr;
    }
    if (!status.ok()) {
      return fail(ErrorKind::Other, fmt::format("OTLP export to {} failed: {} (gRPC status {})", options_.endpoint,
                                                status.error_message(), static_cast<int>(status.error_code())));
    }
    return {};
  }

  // Once set, cancelled_ makes every later export_spans fail before sending. TryCancel aborts only
  // the call currently in flight.
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (in_flight_ != nullptr) in_flight_->TryCancel();
  }

 private:
  const ExporterOptions options_;
  const std::unique_ptr<otlp::TraceService::Stub> stub_;
  std::mutex mutex_;  // guards the two below
  grpc::ClientContext* in_flight_ = nullptr;
  bool cancelled_ = false;
};

// Strips whitespace from both ends. The unsigned char cast keeps isspace defined for bytes above
// 0x7F.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// "%XX" escapes, as the headers variable is URL-encoded.
std::string percent_decode(std::string_view text) {
  std::string out;
  // A '%' is decoded only when two more characters follow and both parse as hex; otherwise it is
  // kept as is. So "a%20b" gives "a b", while "50%" and "%2g" stay unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Returns the signal-specific variable when it is set and non-empty, else the general one under
// the same rule, else null. An empty value counts as unset.
const char* first_of(const std::function<const char*(const char*)>& getenv, const char* traces, const char* all) {
  const char* value = getenv(traces);
  if (value != nullptr && *value != '\0') return value;
  value = getenv(all);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string resolve_endpoint(std::string_view configured,
                             const std::function<const char*(const char*)>& getenv) {
  if (!configured.empty()) return std::string(configured);
  if (const char* value = first_of(getenv, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT")) {
    return value;
  }
  return "http://localhost:4317";
}

ExporterOptions exporter_options_from_env(const std::function<const char*(const char*)>& getenv) {
  ExporterOptions options;
  // The timeout is whole milliseconds. Trailing text, zero or a value too large for the type keeps
  // the 10000 ms default, as with "soon" or "2500ms".
  if (const char* value = first_of(getenv, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    std::string_view text(value);
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) options.timeout = std::chrono::milliseconds(ms);
  }
  if (const char* value = first_of(getenv, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    // Only the exact text gzip turns compression on; any other set value, such as none, turns it
    // off.
    options.gzip = std::string_view(value) == "gzip";
  }
  if (const char* value = first_of(getenv, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    std::string_view rest(value);
    // Pairs are comma separated as key=value. A pair without '=' is skipped; keys and values are
    // trimmed, then percent-decoded, and a key that ends up empty is dropped. For "Api-Key=a%20b,
    // x=1" this yields (api-key, a b) and (x, 1).
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = percent_decode(trim(pair.substr(0, eq)));
      // gRPC metadata keys are lower case.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!key.empty()) options.headers.emplace_back(std::move(key), percent_decode(trim(pair.substr(eq + 1))));
    }
  }
  return options;
}

std::expected<EndpointTarget, std::string> parse_endpoint(std::string_view endpoint) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid endpoint `{}`: {}", endpoint, why));
  };
  EndpointTarget out;
  std::string_view rest;
  if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else if (endpoint.starts_with("https://")) {
    rest = endpoint.substr(8);
    out.tls = true;
  } else {
    return invalid("expected http:// or https:// followed by a host and a port");
  }
  // The authority runs up to the first '/'. Only an empty path or a lone '/' is accepted.
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  if (!path.empty() && path != "/") return invalid("a gRPC endpoint has no path");
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not allowed");
  // The last colon splits off the port, so an IPv6 literal keeps its inner colons. In "[::1]" the
  // last colon falls before ']', which means no port was given.
  auto colon = authority.rfind(':');
  bool bracketed = authority.starts_with('[');
  if (colon == std::string_view::npos || (bracketed && colon < authority.find(']'))) {
    return invalid("a port is required");
  }
  std::string_view host = authority.substr(0, colon);
  std::string_view port = authority.substr(colon + 1);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || host == "[]") return invalid("a host is required");
  // from_chars must consume the whole port text, so "43x7" fails; 0 and anything above 65535 are
  // refused too.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return invalid("the port must be a number from 1 to 65535");
  }
  // The host may not hold a space or a lower byte, DEL, or any byte above 0x7F.
  for (unsigned char c : host) {
    if (c <= ' ' || c >= 0x7F) return invalid("the host holds a space or a control character");
  }
  // The target keeps any brackets and the port, e.g. "[::1]:4317".
  out.target = std::string(authority);
  return out;
}

std::expected<std::unique_ptr<SpanExporter>, std::string> make_otlp_exporter(ExporterOptions options) {
  auto target = parse_endpoint(options.endpoint);
  if (!target) return std::unexpected(std::move(target.error()));
  // https endpoints get SSL credentials with default options; http ones get an unencrypted
  // channel.
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      target->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateChannel(target->target, credentials);
  if (!channel) return std::unexpected(fmt::format("cannot open a channel to `{}`", options.endpoint));
  return std::make_unique<OtlpGrpcExporter>(std::move(options), std::move(channel));
}

}  // namespace kova::telemetry
