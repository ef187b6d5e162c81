/*
 * Implements the process-wide subscriber registry, the per-call-site interest cache, event
 * emission and the span lifecycle. set_subscriber publishes a new subscriber, bumps a generation
 * counter and updates the global max level. Call sites compare that generation with the one cached
 * in their Callsite before asking the subscriber again. Spans take their parent from the
 * thread-local current span. SpanGuard swaps that thread-local in and out, while enter and exit
 * count entries to measure busy time.
 */
#include "trace/trace.hpp"

#include <vector>

namespace kova::trace {
namespace detail {

// Off until a subscriber is installed: every call site then costs one load.
std::atomic<Level> g_max_level{Level::Off};

}  // namespace detail

namespace {

// The installed subscriber. Replaced ones stay in `g_retired` so that a raw
// pointer read on a call site's fast path never dangles.
std::atomic<Subscriber*> g_subscriber{nullptr};
// Starts at 1, so a fresh Callsite, whose interest is 0 and reads as generation 0, is asked on its
// first use.
std::atomic<std::uint32_t> g_generation{1};
std::mutex g_install_mutex;  // guards g_owner and g_retired
std::shared_ptr<Subscriber> g_owner;
// Allocated on the heap and never deleted here, so retired subscribers stay alive even while
// static objects are destroyed.
std::vector<std::shared_ptr<Subscriber>>* g_retired = new std::vector<std::shared_ptr<Subscriber>>;

std::atomic<std::uint64_t> g_next_span_id{1};

// The span current on this thread. SpanGuard saves and restores it, and every new span and event
// takes it as parent.
thread_local std::shared_ptr<SpanRecord> t_current;

// Returns an owning copy under the lock, so a span keeps its subscriber alive even if a
// replacement is installed meanwhile.
std::shared_ptr<Subscriber> installed() {
  std::lock_guard lock(g_install_mutex);
  return g_owner;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_install_mutex);
  // The old subscriber moves to the retired list instead of being released, because call sites may
  // still hold its raw pointer from g_subscriber.
  if (g_owner) g_retired->push_back(g_owner);
  g_owner = std::move(subscriber);
  g_subscriber.store(g_owner.get(), std::memory_order_release);
  // A new generation makes every call site ask the new subscriber again.
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  detail::g_max_level.store(g_owner ? g_owner->max_level() : Level::Off, std::memory_order_release);
}

bool detail::enabled_slow(const Callsite& callsite) {
  // interest = generation << 1 | enabled bit; generation 0 never occurs.
  std::uint32_t generation = g_generation.load(std::memory_order_acquire);
  std::uint32_t cached = callsite.interest.load(std::memory_order_acquire);
  // Example: generation 3 with the site enabled is cached as 3<<1|1 = 7. Then 7>>1 = 3 matches, so
  // the low bit answers without calling the subscriber.
  if ((cached >> 1) == (generation & 0x7FFFFFFF)) return cached & 1;
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  bool on = subscriber != nullptr && subscriber->enabled(callsite);
  // The mask drops the top bit of the generation so it still fits in 32 bits after the shift left
  // by one.
  callsite.interest.store(((generation & 0x7FFFFFFF) << 1) | (on ? 1 : 0), std::memory_order_release);
  return on;
}

void emit_event(const Callsite& callsite, std::initializer_list<Field> fields) {
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  // The fields are viewed, not copied, from the caller's initializer_list, so the Event is valid
  // only during on_event.
  Event event{callsite, std::span<const Field>(fields.begin(), fields.size()), t_current.get(),
              std::chrono::system_clock::now()};
  subscriber->on_event(event);
}

SpanRecord::SpanRecord(const Callsite& callsite, std::initializer_list<Field> fields,
                       std::shared_ptr<SpanRecord> parent, std::shared_ptr<Subscriber> subscriber)
    : callsite_(callsite),
      id_(g_next_span_id.fetch_add(1, std::memory_order_relaxed)),
      fields_(fields),
      parent_(std::move(parent)),
      subscriber_(std::move(subscriber)),
      start_(std::chrono::system_clock::now()),
      opened_(std::chrono::steady_clock::now()) {}

SpanRecord::~SpanRecord() { close(); }

void SpanRecord::close() {
  {
    std::lock_guard lock(mutex_);
    // closed_ doubles as the once-only flag. The subscriber is called outside the lock because
    // busy() and idle() take the same non-recursive mutex.
    if (closed_) return;
    closed_ = std::chrono::steady_clock::now();
  }
  if (subscriber_) subscriber_->on_span_close(*this);
}

std::chrono::nanoseconds SpanRecord::busy() const {
  std::lock_guard lock(mutex_);
  auto busy = busy_;
  // While a thread is still inside, the stretch since entered_at_ is added as well.
  if (entered_ > 0) busy += std::chrono::steady_clock::now() - entered_at_;
  return busy;
}

std::chrono::nanoseconds SpanRecord::idle() const {
  auto end = [this] {
    std::lock_guard lock(mutex_);
    return closed_.value_or(std::chrono::steady_clock::now());
  }();
  // Example: opened 50 ms ago and entered for 20 ms of that, so idle is 50 − 20 = 30 ms.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - opened_) - busy();
}

void SpanRecord::enter() {
  std::lock_guard lock(mutex_);
  // Busy time counts wall time with at least one thread inside, so nested
  // or concurrent entries are not counted twice.
  if (entered_++ == 0) entered_at_ = std::chrono::steady_clock::now();
}

void SpanRecord::exit() {
  std::lock_guard lock(mutex_);
  if (--entered_ == 0) busy_ += std::chrono::steady_clock::now() - entered_at_;
}

SpanGuard::SpanGuard(std::shared_ptr<SpanRecord> span)
    : span_(std::move(span)), previous_(t_current) {
  if (span_) {
    span_->enter();
    t_current = span_;
  }
}

SpanGuard::~SpanGuard() {
  if (span_) {
    t_current = std::move(previous_);
    span_->exit();
  }
}

Span Span::open(const Callsite& callsite, std::initializer_list<Field> fields) {
  std::shared_ptr<Subscriber> subscriber = installed();
  // With no subscriber, an empty handle is returned; its enter() makes a guard that changes
  // nothing.
  if (!subscriber) return {};
  Span span;
  span.record_ = std::make_shared<SpanRecord>(callsite, fields, t_current, subscriber);
  subscriber->on_span_open(*span.record_);
  return span;
}

const std::shared_ptr<SpanRecord>& current_span() { return t_current; }

}  // namespace kova::trace
