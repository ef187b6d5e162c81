// Running two branches of one operation side by side until both finish.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace kova::runtime {

// The caller must run on a strand (as every operation of Runtime does):
// Asio's parallel group arms its cancellation handler only after launching
// the branches, so on a bare multi-threaded context a branch finishing on
// another thread races that step.
//
// Both branches run concurrently and always run to completion: branches
// report failure through their Result values, never by throwing, so one
// branch's failure never cancels the other.
template <class A, class B>
asio::awaitable<std::tuple<A, B>> join(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (std::move(a) && std::move(b));
}

// Runs `make(i)` for every i in [first, last) side by side and waits for
// all; `make(i)` returns an asio::awaitable<void> that does not throw.
template <class Make>
asio::awaitable<void> join_all(Make make, std::size_t first, std::size_t last) {
  using namespace asio::experimental::awaitable_operators;
  if (last <= first) co_return;
  if (last - first == 1) {
    co_await make(first);
    co_return;
  }
  std::size_t middle = first + (last - first) / 2;
  co_await (join_all(make, first, middle) && join_all(make, middle, last));
}

}  // namespace kova::runtime
