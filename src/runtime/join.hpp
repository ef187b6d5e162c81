// Running two branches of one operation side by side until both finish.
#pragma once

#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace kova::runtime {

// Both branches run concurrently and always run to completion: branches
// report failure through their Result values, never by throwing, so one
// branch's failure never cancels the other.
template <class A, class B>
asio::awaitable<std::tuple<A, B>> join(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (std::move(a) && std::move(b));
}

}  // namespace kova::runtime
