#include "runtime/runtime.hpp"

#include <algorithm>

namespace kova::runtime {
namespace {

thread_local const Runtime* t_current_runtime = nullptr;

}  // namespace

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(std::max<std::size_t>(threads, 2))), work_(context_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_current_runtime = this;
      context_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool Runtime::in_worker_thread() const { return t_current_runtime == this; }

Runtime& Runtime::shared() {
  static Runtime* runtime = new Runtime(0);
  return *runtime;
}

}  // namespace kova::runtime
