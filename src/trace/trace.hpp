// Structured logging: events with a level, a target, a message and named
// fields, and spans that group the events of one operation.
//
// Call sites are cheap when nothing listens: an event whose level is above
// what the installed subscriber can want costs one relaxed load and a
// compare; its fields are never built. Field names must be string literals.
//
// The current span is per thread. A coroutine keeps its span across
// `co_await` and across a resume on another thread by running on an executor
// wrapped with trace::SpanExecutor (span_executor.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kova::trace {

// Ordered from silent to most verbose, so `a <= b` means "b lets a through".
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// A field value: absent, boolean, signed, unsigned, floating or text.
using FieldValue =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  template <class T>
  Field(std::string_view field_name, T&& v) : name(field_name), value(to_value(std::forward<T>(v))) {}

  std::string_view name;
  FieldValue value;

 private:
  template <class T>
  static FieldValue to_value(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<U>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
      return static_cast<double>(v);
    } else if constexpr (requires { v.has_value(); *v; }) {
      if (!v.has_value()) return std::monostate{};
      return to_value(*std::forward<T>(v));
    } else {
      return std::string(std::string_view(v));
    }
  }
};

// Where an event or span is written in the source. One static instance per
// call site; `interest` caches the subscriber's answer for that site.
struct Callsite {
  Level level;
  std::string_view target;
  std::string_view name;  // the message of an event, the name of a span
  std::string_view file;
  int line;
  bool is_span;
  mutable std::atomic<std::uint32_t> interest{0};
};

class SpanRecord;

struct Event {
  const Callsite& callsite;
  std::span<const Field> fields;
  const SpanRecord* parent;  // the current span when emitted, or null
  std::chrono::system_clock::time_point time;
};

// Receives what the call sites let through. Implementations are shared by
// every thread and must be thread-safe.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // An upper bound on the level of any call site this subscriber enables.
  virtual Level max_level() const = 0;
  virtual bool enabled(const Callsite& callsite) const = 0;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_open(const SpanRecord&) {}
  // Called once, when the last holder of the span lets it go.
  virtual void on_span_close(const SpanRecord&) {}
};

// Installs `subscriber` process-wide (null removes it). Earlier subscribers
// are kept alive for the life of the process, so a call site racing with a
// replacement never sees a dangling pointer.
void set_subscriber(std::shared_ptr<Subscriber> subscriber);

// An open span: identity, parent, fields and timing. Shared by the Span
// handles, by child spans and by executors carrying it; closes when the
// last of them goes, or earlier through close().
class SpanRecord {
 public:
  SpanRecord(const Callsite& callsite, std::initializer_list<Field> fields,
             std::shared_ptr<SpanRecord> parent, std::shared_ptr<Subscriber> subscriber);
  ~SpanRecord();
  SpanRecord(const SpanRecord&) = delete;
  SpanRecord& operator=(const SpanRecord&) = delete;

  std::uint64_t id() const { return id_; }  // unique in the process, never 0
  const Callsite& callsite() const { return callsite_; }
  const SpanRecord* parent() const { return parent_.get(); }
  const std::vector<Field>& fields() const { return fields_; }
  std::chrono::system_clock::time_point start_time() const { return start_; }

  // Time spent entered on some thread, and the rest of the span's life so far.
  std::chrono::nanoseconds busy() const;
  std::chrono::nanoseconds idle() const;

  void enter();
  void exit();
  // Ends the span now, though holders may remain: when the work it measures
  // is done, a thread still unwinding from it must not keep it open. Once
  // only; the destructor then does nothing more.
  void close();

 private:
  const Callsite& callsite_;
  const std::uint64_t id_;
  const std::vector<Field> fields_;
  const std::shared_ptr<SpanRecord> parent_;
  const std::shared_ptr<Subscriber> subscriber_;
  const std::chrono::system_clock::time_point start_;
  const std::chrono::steady_clock::time_point opened_;

  mutable std::mutex mutex_;  // guards the timing below
  int entered_ = 0;
  std::chrono::steady_clock::time_point entered_at_;
  std::chrono::nanoseconds busy_{0};
  std::optional<std::chrono::steady_clock::time_point> closed_;
};

// Makes a span current on this thread until destroyed. Never hold one across
// `co_await`: the coroutine may resume on another thread.
class [[nodiscard]] SpanGuard {
 public:
  explicit SpanGuard(std::shared_ptr<SpanRecord> span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  std::shared_ptr<SpanRecord> span_;
  std::shared_ptr<SpanRecord> previous_;
};

// A handle on a span, or on nothing when the span's call site is disabled.
class Span {
 public:
  Span() = default;
  // Opens a span under the current one. Prefer the KOVA_SPAN macro, which
  // skips this entirely when the call site is disabled.
  static Span open(const Callsite& callsite, std::initializer_list<Field> fields);

  bool enabled() const { return record_ != nullptr; }
  const std::shared_ptr<SpanRecord>& record() const { return record_; }
  SpanGuard enter() const { return SpanGuard(record_); }

 private:
  std::shared_ptr<SpanRecord> record_;
};

// The span current on this thread, or null.
const std::shared_ptr<SpanRecord>& current_span();

namespace detail {
extern std::atomic<Level> g_max_level;
bool enabled_slow(const Callsite& callsite);
}  // namespace detail

inline bool enabled(const Callsite& callsite) {
  return callsite.level <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(callsite);
}

void emit_event(const Callsite& callsite, std::initializer_list<Field> fields);

}  // namespace kova::trace

// KOVA_EVENT(level, "kova_store::engine", "message", {"field", value}, ...)
#define KOVA_EVENT(level, target, message, ...)                                              \
  do {                                                                                       \
    static ::kova::trace::Callsite kova_callsite_{level, target, message, __FILE__, __LINE__, \
                                                  false};                                    \
    if (::kova::trace::enabled(kova_callsite_)) {                                            \
      ::kova::trace::emit_event(kova_callsite_, {__VA_ARGS__});                              \
    }                                                                                        \
  } while (0)

#define KOVA_ERROR(target, message, ...) \
  KOVA_EVENT(::kova::trace::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KOVA_WARN(target, message, ...) \
  KOVA_EVENT(::kova::trace::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KOVA_INFO(target, message, ...) \
  KOVA_EVENT(::kova::trace::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KOVA_DEBUG(target, message, ...) \
  KOVA_EVENT(::kova::trace::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)

// An expression giving a trace::Span; the fields are built only when enabled.
#define KOVA_SPAN(level, target, name, ...)                                                   \
  ([&]() -> ::kova::trace::Span {                                                             \
    static ::kova::trace::Callsite kova_callsite_{level, target, name, __FILE__, __LINE__, true}; \
    if (!::kova::trace::enabled(kova_callsite_)) return {};                                   \
    return ::kova::trace::Span::open(kova_callsite_, {__VA_ARGS__});                           \
  }())
