#include "runtime/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include <mutex>

#include <algorithm>
#include <chrono>

namespace kova::runtime {
namespace {

thread_local const Runtime* t_current_runtime = nullptr;

std::atomic<pid_t> g_pid{0};

void refresh_pid() { g_pid.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t process_id() {
  static const bool watching = [] {
    refresh_pid();
    return pthread_atfork(nullptr, nullptr, &refresh_pid) == 0;
  }();
  return watching ? g_pid.load(std::memory_order_relaxed) : ::getpid();
}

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
  if (runtime == nullptr || owner != process_id()) {
    runtime = new Runtime(0);
    owner = process_id();
  }
  return *runtime;
}

}  // namespace kova::runtime
