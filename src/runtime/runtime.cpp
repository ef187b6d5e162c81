#include "runtime/runtime.hpp"

#include <unistd.h>

#include <mutex>

#include <algorithm>
#include <chrono>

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
  // Let outstanding work wind down (clients closing their connections), but
  // never wait on work that would not end by itself.
  work_.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!context_.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool Runtime::in_worker_thread() const { return t_current_runtime == this; }

Runtime& Runtime::shared() {
  static std::mutex mutex;
  static Runtime* runtime = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(mutex);
  // A forked child has none of the parent's worker threads: it gets a
  // runtime of its own, and the parent's copy is left alone (destroying it
  // would wait for threads that do not exist here).
  if (runtime == nullptr || owner != ::getpid()) {
    runtime = new Runtime(0);
    owner = ::getpid();
  }
  return *runtime;
}

}  // namespace kova::runtime
