/*
 * Exercises call sites, subscribers and spans through a Recorder that filters like the console and
 * keeps what it receives. Each test installs its own Recorder through TraceTest::install, and
 * TearDown removes it, so every test starts with no subscriber. counted_field increments a global
 * counter whenever a field value is built. That counter shows when a disabled call site skips
 * building its fields.
 */
#include "trace/trace.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "trace/filter.hpp"

namespace kova::trace {
namespace {

// Records what reaches it, after applying a filter like the console does.
class Recorder : public Subscriber {
 public:
  explicit Recorder(Filter filter) : filter_(std::move(filter)) {}
  Level max_level() const override { return filter_.max_level(); }
  bool enabled(const Callsite& cs) const override { return filter_.enabled(cs.level, cs.target); }
  // Each event becomes its message followed by its field names, with the parent span's id or 0.
  // The mutex lets the concurrent test call this from many threads.
  void on_event(const Event& event) override {
    std::lock_guard lock(mutex_);
    std::string text(event.callsite.name);
    for (const auto& f : event.fields) text += " " + std::string(f.name);
    events.push_back({text, event.parent ? event.parent->id() : 0});
  }
  // busy() and idle() are read here, at close time, when the timing is final.
  void on_span_close(const SpanRecord& span) override {
    std::lock_guard lock(mutex_);
    closed.push_back({std::string(span.callsite().name), span.id(),
                      span.parent() ? span.parent()->id() : 0, span.busy(), span.idle()});
  }

  struct Seen {
    std::string text;
    std::uint64_t parent;
  };
  struct Closed {
    std::string name;
    std::uint64_t id, parent;
    std::chrono::nanoseconds busy, idle;
  };
  std::mutex mutex_;
  std::vector<Seen> events;
  std::vector<Closed> closed;

 private:
  Filter filter_;
};

class TraceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> install(std::string_view directives) {
    auto recorder = std::make_shared<Recorder>(Filter::parse(directives));
    set_subscriber(recorder);
    return recorder;
  }
  void TearDown() override { set_subscriber(nullptr); }
};

int g_field_builds = 0;
int counted_field() { return ++g_field_builds; }

TEST_F(TraceTest, NothingIsBuiltWithoutASubscriber) {
  g_field_builds = 0;
  // With no subscriber the global max level is Off. Both the event and the span therefore fail the
  // level check before their field lists are evaluated.
  KOVA_ERROR("kova_store::engine", "unseen", {"n", counted_field()});
  Span span = KOVA_SPAN(Level::Info, "kova_store::engine", "add", {"n", counted_field()});
  EXPECT_FALSE(span.enabled());
  EXPECT_EQ(g_field_builds, 0);
}

TEST_F(TraceTest, FilteredEventsAreNotBuiltAndOthersArrive) {
  auto recorder = install("warn,kova_store::engine=debug");
  g_field_builds = 0;
  // Debug on kova_vector and Info on kova_llm::openai are above bare warn, so neither builds its
  // field. Only the engine target allows Debug.
  KOVA_DEBUG("kova_vector", "filtered out", {"n", counted_field()});
  KOVA_INFO("kova_llm::openai", "filtered out", {"n", counted_field()});
  EXPECT_EQ(g_field_builds, 0);
  KOVA_DEBUG("kova_store::engine", "debug passes", {"n", counted_field()});
  KOVA_WARN("kova_vector", "warn passes");
  EXPECT_EQ(g_field_builds, 1);
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[0].text, "debug passes n");
  EXPECT_EQ(recorder->events[1].text, "warn passes");
}

TEST_F(TraceTest, ReplacingTheSubscriberReevaluatesCallSites) {
  // One lambda means one static Callsite. Its cached interest must follow each set_subscriber: off
  // under error, on under debug, then off again with no subscriber.
  auto emit = [] { KOVA_DEBUG("kova_vector", "site"); };
  auto quiet = install("error");
  emit();
  EXPECT_TRUE(quiet->events.empty());
  auto loud = install("debug");
  emit();
  EXPECT_EQ(loud->events.size(), 1u);
  set_subscriber(nullptr);
  emit();
  EXPECT_EQ(loud->events.size(), 1u);
}

TEST_F(TraceTest, EventsAttachToTheCurrentSpanAndSpansNest) {
  auto recorder = install("trace");
  std::uint64_t outer_id = 0;
  std::uint64_t inner_id = 0;
  {
    Span outer = KOVA_SPAN(Level::Info, "kova_store::engine", "add", {"user_id", "u"});
    ASSERT_TRUE(outer.enabled());
    outer_id = outer.record()->id();
    auto outer_guard = outer.enter();
    // This event's parent is outer, and the inner span opened next takes outer as its parent too.
    KOVA_INFO("kova_store::engine", "in outer");
    {
      Span inner = KOVA_SPAN(Level::Info, "kova_store::engine", "search");
      inner_id = inner.record()->id();
      auto inner_guard = inner.enter();
      EXPECT_EQ(current_span().get(), inner.record().get());
      KOVA_INFO("kova_store::engine", "in inner");
    }
    EXPECT_EQ(current_span().get(), outer.record().get());
  }
  // Both guards restored the span they replaced, leaving this thread with none.
  EXPECT_EQ(current_span(), nullptr);
  KOVA_INFO("kova_store::engine", "outside");

  ASSERT_EQ(recorder->events.size(), 3u);
  EXPECT_EQ(recorder->events[0].parent, outer_id);
  EXPECT_EQ(recorder->events[1].parent, inner_id);
  EXPECT_EQ(recorder->events[2].parent, 0u);
  ASSERT_EQ(recorder->closed.size(), 2u);
  EXPECT_EQ(recorder->closed[0].name, "search");
  EXPECT_EQ(recorder->closed[0].parent, outer_id);
  EXPECT_EQ(recorder->closed[1].name, "add");
  EXPECT_NE(outer_id, inner_id);
}

TEST_F(TraceTest, SpansRecordBusyAndIdleTime) {
  auto recorder = install("info");
  {
    Span span = KOVA_SPAN(Level::Info, "kova_store::engine", "add");
    {
      auto guard = span.enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(recorder->closed.size(), 1u);
  // Busy time comes from the sleep inside the guard and idle time from the sleep outside it. Busy
  // under 40 ms shows the outside sleep was not counted.
  EXPECT_GE(recorder->closed[0].busy, std::chrono::milliseconds(20));
  EXPECT_GE(recorder->closed[0].idle, std::chrono::milliseconds(20));
  EXPECT_LT(recorder->closed[0].busy, std::chrono::milliseconds(40));
}

// A span closed explicitly ends then, though a holder (an executor still
// unwinding on another thread) keeps its record; it is reported once.
TEST_F(TraceTest, CloseEndsASpanThatIsStillHeld) {
  auto recorder = install("info");
  Span span = KOVA_SPAN(Level::Info, "kova_store::engine", "search");
  std::shared_ptr<SpanRecord> holder = span.record();
  // The guard keeps the span entered, as a thread still running inside it would.
  auto guard = std::make_unique<SpanGuard>(holder);
  span.record()->close();
  span = {};
  // close() reported the span while holder and guard still reference it. Releasing them later runs
  // the destructor's close, which returns early, so nothing more is reported.
  ASSERT_EQ(recorder->closed.size(), 1u);
  EXPECT_EQ(recorder->closed[0].name, "search");
  guard.reset();
  holder.reset();
  EXPECT_EQ(recorder->closed.size(), 1u);
}

TEST_F(TraceTest, FieldValuesKeepTheirKinds) {
  std::optional<std::string> absent;
  std::optional<std::string> present = "p";
  // Each value picks its variant alternative. -3 is int, so int64, and 7u is unsigned. A literal
  // and a string_view become std::string. An empty optional becomes monostate, and a full one is
  // unwrapped.
  Field fields[] = {{"b", true}, {"i", -3}, {"u", 7u}, {"d", 0.5}, {"s", "text"},
                    {"o1", absent}, {"o2", present}, {"sv", std::string_view("v")}};
  EXPECT_EQ(std::get<bool>(fields[0].value), true);
  EXPECT_EQ(std::get<std::int64_t>(fields[1].value), -3);
  EXPECT_EQ(std::get<std::uint64_t>(fields[2].value), 7u);
  EXPECT_EQ(std::get<double>(fields[3].value), 0.5);
  EXPECT_EQ(std::get<std::string>(fields[4].value), "text");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(fields[5].value));
  EXPECT_EQ(std::get<std::string>(fields[6].value), "p");
  EXPECT_EQ(std::get<std::string>(fields[7].value), "v");
}

TEST_F(TraceTest, ManyThreadsEmitAndReplaceSafely) {
  auto recorder = install("debug");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        Span span = KOVA_SPAN(Level::Info, "kova_store::engine", "op", {"i", i});
        auto guard = span.enter();
        KOVA_DEBUG("kova_store::engine", "tick", {"i", i});
      }
    });
  }
  // Four threads open spans and emit events while a fifth replaces the subscriber 50 times. There
  // are no assertions: the test passes if every thread finishes. Retired subscribers stay alive,
  // so raw pointers read before a replacement still reach live objects.
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) set_subscriber(std::make_shared<Recorder>(Filter::parse("debug")));
  });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kova::trace
