// An executor wrapper that makes a span current around every piece of work it
// runs. A coroutine spawned on it finds its span current after each
// `co_await`, whichever thread resumes it: every resumption of an Asio
// coroutine goes through the coroutine's executor.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "trace/trace.hpp"

namespace kova::trace {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<SpanRecord> span)
      : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<SpanRecord>& span() const noexcept { return span_; }

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, [span = span_, f = std::forward<F>(f)]() mutable {
      SpanGuard guard(span);
      std::move(f)();
    });
  }

  template <class Property>
  auto query(const Property& p) const
      noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
          -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), span_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), span_};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<SpanRecord> span_;
};

// `executor` itself when `span` is disabled, so untraced work pays nothing.
template <class Executor>
asio::any_io_executor with_span(const Executor& executor, const Span& span) {
  if (!span.enabled()) return executor;
  return SpanExecutor<Executor>(executor, span.record());
}

// Runs `body` with `span` current at every step, on the caller's executor.
// A disabled span costs nothing: `body` is simply awaited.
template <class T>
asio::awaitable<T> in_span(Span span, asio::awaitable<T> body) {
  if (!span.enabled()) co_return co_await std::move(body);
  auto executor = co_await asio::this_coro::executor;
  T result = co_await asio::co_spawn(with_span(executor, span), std::move(body), asio::use_awaitable);
  // Close the span before the caller sees the result, so that a caller who
  // stops telemetry next still finds the span ended: the thread that ran the
  // last step may still hold it for a moment.
  span.record()->close();
  span = {};
  co_return result;
}

}  // namespace kova::trace
