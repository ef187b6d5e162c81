/*
 * Tests endpoint parsing against accepted and refused forms, and the environment fallbacks for the
 * endpoint, timeout, compression and headers. The last test checks that building an exporter does
 * not connect, and that exporting to a closed port fails before its deadline. env_of builds a
 * getenv-shaped lookup over a fixed map.
 */
#include "telemetry/otlp_exporter.hpp"

#include <map>

#include <gtest/gtest.h>

namespace kova::telemetry {
namespace {

std::function<const char*(const char*)> env_of(std::map<std::string, std::string> values) {
  // The returned function shares the map, so the c_str pointers it hands out stay valid as long as
  // the function or any copy of it lives.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(values));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(OtlpExporterTest, EndpointsAreParsedOrRefused) {
  struct Case {
    const char* endpoint;
    const char* target;  // null: refused
    bool tls;
  };
  // Each refused case hits a different check: no scheme, an unknown scheme, no port, a bracketed
  // host without a port, an empty host, port 0, a port above 65535, a non-digit port, a path, user
  // information, a space in the host, and empty text.
  const Case cases[] = {
      {"http://localhost:4317", "localhost:4317", false},
      {"http://127.0.0.1:4317/", "127.0.0.1:4317", false},
      {"https://collector.example:443", "collector.example:443", true},
      {"http://[::1]:4317", "[::1]:4317", false},
      {"localhost:4317", nullptr, false},
      {"grpc://localhost:4317", nullptr, false},
      {"http://localhost", nullptr, false},
      {"http://[::1]", nullptr, false},
      {"http://:4317", nullptr, false},
      {"http://localhost:0", nullptr, false},
      {"http://localhost:70000", nullptr, false},
      {"http://localhost:43x7", nullptr, false},
      {"http://localhost:4317/v1/traces", nullptr, false},
      {"http://user@localhost:4317", nullptr, false},
      {"http://bad host:4317", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_endpoint(c.endpoint);
    if (c.target == nullptr) {
      ASSERT_FALSE(parsed.has_value()) << c.endpoint;
      // Every refusal text begins with the endpoint in backticks.
      EXPECT_TRUE(parsed.error().starts_with(std::string("invalid endpoint `") + c.endpoint + "`")) << parsed.error();
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.endpoint << ": " << parsed.error();
      EXPECT_EQ(parsed->target, c.target);
      EXPECT_EQ(parsed->tls, c.tls) << c.endpoint;
    }
  }
}

TEST(OtlpExporterTest, EmptyEndpointFallsBackOnTheStandardVariables) {
  EXPECT_EQ(resolve_endpoint("http://given:1", env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env:2"}})),
            "http://given:1");
  EXPECT_EQ(resolve_endpoint("", env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://traces:3"},
                                         {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env:2"}})),
            "http://traces:3");
  // An empty TRACES value counts as unset, so the general variable wins.
  EXPECT_EQ(resolve_endpoint("", env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", ""},
                                         {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env:2"}})),
            "http://env:2");
  EXPECT_EQ(resolve_endpoint("", env_of({})), "http://localhost:4317");
}

TEST(OtlpExporterTest, TimeoutCompressionAndHeadersComeFromTheEnvironment) {
  auto defaults = exporter_options_from_env(env_of({}));
  EXPECT_EQ(defaults.timeout, std::chrono::milliseconds(10000));
  EXPECT_FALSE(defaults.gzip);
  EXPECT_TRUE(defaults.headers.empty());

  auto set = exporter_options_from_env(env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                               {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip"},
                                               {"OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=a%20b, x=1,broken,=v"}}));
  EXPECT_EQ(set.timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(set.gzip);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(set.headers, (Headers{{"api-key", "a b"}, {"x", "1"}}));

  auto bad_timeout = exporter_options_from_env(env_of({{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "soon"}}));
  EXPECT_EQ(bad_timeout.timeout, std::chrono::milliseconds(10000));
}

TEST(OtlpExporterTest, BuildingNeverConnectsAndExportingToNobodyFailsInTime) {
  ExporterOptions options;
  options.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  auto exporter = make_otlp_exporter(options);
  ASSERT_TRUE(exporter.has_value()) << exporter.error();
  SpanData span;
  span.name = "s";
  auto started = std::chrono::steady_clock::now();
  // The 5 s deadline is shorter than the default 10000 ms timeout, so the failure must arrive
  // within 5 s.
  auto sent = (*exporter)->export_spans({&span, 1}, started + std::chrono::seconds(5));
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().payload().find("OTLP export to http://127.0.0.1:1 failed"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // An unknown scheme is refused at build time, before any channel exists.
  options.endpoint = "ftp://x:1";
  auto refused = make_otlp_exporter(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("invalid endpoint `ftp://x:1`"));
}

}  // namespace
}  // namespace kova::telemetry
