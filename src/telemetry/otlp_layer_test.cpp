/*
 * Installs an OtlpLayer as the global subscriber, with a callback that gathers each finished
 * SpanData. Each test then opens spans and emits events through the trace macros and checks what
 * was delivered. The checks cover parent and trace ids, the kind each field keeps, dropped absent
 * fields, a too-large unsigned value turned into text, the code-location and thread attributes,
 * the level and target of each event, the 128-event bound on one span, and separate traces for
 * separate roots.
 */
#include "telemetry/otlp_layer.hpp"

#include <map>

#include <gtest/gtest.h>

namespace kova::telemetry {
namespace {

using trace::Level;

class OtlpLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The header says the callback runs on whichever thread closed the span, so `ended_` is only
    // touched under `mutex_`.
    trace::set_subscriber(std::make_shared<OtlpLayer>([this](SpanData&& span) {
      std::lock_guard lock(mutex_);
      ended_.push_back(std::move(span));
    }));
  }
  void TearDown() override { trace::set_subscriber(nullptr); }

  // Returns a copy taken under the lock, so assertions never read the vector while a callback
  // appends to it.
  std::vector<SpanData> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::vector<SpanData> ended_;
};

// Turns the attribute list into a lookup by key, so tests don't depend on attribute order. emplace
// keeps the first value if a key repeats.
std::map<std::string, AttributeValue> by_key(const std::vector<Attribute>& attributes) {
  std::map<std::string, AttributeValue> out;
  for (const Attribute& a : attributes) out.emplace(a.key, a.value);
  return out;
}

TEST_F(OtlpLayerTest, SpansOfEveryLevelKeepTheirFieldKindsParentsAndEvents) {
  std::optional<std::string> absent;
  {
    auto outer = KOVA_SPAN(Level::Info, "kova_store::engine", "search", {"user_id", "u1"}, {"limit", 5},
                           {"threshold", 0.25}, {"rerank", true}, {"run_id", absent},
                           {"big", std::uint64_t{1} << 63});
    auto entered = outer.enter();
    KOVA_INFO("kova_store::engine", "searching", {"hits", 3});
    auto inner = KOVA_SPAN(Level::Trace, "kova_vector", "scan");
    auto inner_entered = inner.enter();
    KOVA_DEBUG("kova_vector", "scanned", {"rows", std::uint64_t{10}});
  }
  // Emitted after both spans closed, so it belongs to no span and must not add a third SpanData.
  KOVA_ERROR("kova_store::engine", "outside any span");

  auto spans = ended();
  ASSERT_EQ(spans.size(), 2u);
  // Locals are destroyed in reverse order, so `inner` closes and reaches the callback before
  // `outer`.
  const SpanData& inner = spans[0];
  const SpanData& outer = spans[1];
  EXPECT_EQ(inner.name, "scan");
  EXPECT_EQ(outer.name, "search");
  EXPECT_EQ(inner.trace_id, outer.trace_id);
  EXPECT_NE(outer.trace_id, TraceId{});
  ASSERT_TRUE(inner.parent_span_id.has_value());
  EXPECT_EQ(*inner.parent_span_id, outer.span_id);
  EXPECT_FALSE(outer.parent_span_id.has_value());
  EXPECT_NE(inner.span_id, outer.span_id);
  EXPECT_LE(outer.start_unix_nano, inner.start_unix_nano);
  EXPECT_GE(outer.end_unix_nano, inner.end_unix_nano);

  auto attributes = by_key(outer.attributes);
  EXPECT_EQ(attributes.at("user_id"), AttributeValue(std::string("u1")));
  EXPECT_EQ(attributes.at("limit"), AttributeValue(std::int64_t{5}));
  EXPECT_EQ(attributes.at("threshold"), AttributeValue(0.25));
  EXPECT_EQ(attributes.at("rerank"), AttributeValue(true));
  EXPECT_EQ(attributes.count("run_id"), 0u);
  EXPECT_EQ(attributes.at("big"), AttributeValue(std::string("9223372036854775808")));
  EXPECT_EQ(attributes.at("code.module.name"), AttributeValue(std::string("kova_store::engine")));
  EXPECT_TRUE(std::get<std::string>(attributes.at("code.file.path")).ends_with("otlp_layer_test.cpp"));
  EXPECT_GT(std::get<std::int64_t>(attributes.at("code.line.number")), 0);
  EXPECT_GT(std::get<std::int64_t>(attributes.at("thread.id")), 0);
  // Only non-negative is checked, because the real busy and idle times depend on scheduling.
  EXPECT_GE(std::get<std::int64_t>(attributes.at("busy_ns")), 0);
  EXPECT_GE(std::get<std::int64_t>(attributes.at("idle_ns")), 0);

  ASSERT_EQ(outer.events.size(), 1u);
  EXPECT_EQ(outer.events[0].name, "searching");
  auto event = by_key(outer.events[0].attributes);
  EXPECT_EQ(event.at("hits"), AttributeValue(std::int64_t{3}));
  EXPECT_EQ(event.at("level"), AttributeValue(std::string("INFO")));
  EXPECT_EQ(event.at("target"), AttributeValue(std::string("kova_store::engine")));
  ASSERT_EQ(inner.events.size(), 1u);
  EXPECT_EQ(by_key(inner.events[0].attributes).at("level"), AttributeValue(std::string("DEBUG")));
}

TEST_F(OtlpLayerTest, ALongSpanKeepsABoundedNumberOfEvents) {
  {
    auto span = KOVA_SPAN(Level::Info, "kova_store::engine", "long");
    auto entered = span.enter();
    // 1000 events go into one span, but only 128 may be kept on it.
    for (int i = 0; i < 1000; ++i) KOVA_INFO("kova_store::engine", "tick", {"i", i});
  }
  auto spans = ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].events.size(), 128u);
}

TEST_F(OtlpLayerTest, SeparateRootsGetSeparateTraces) {
  { auto a = KOVA_SPAN(Level::Info, "kova_store::engine", "a"); }
  { auto b = KOVA_SPAN(Level::Info, "kova_store::engine", "b"); }
  auto spans = ended();
  ASSERT_EQ(spans.size(), 2u);
  // Two spans with no parent each start a trace of their own.
  EXPECT_NE(spans[0].trace_id, spans[1].trace_id);
}

}  // namespace
}  // namespace kova::telemetry
