// An engine for the benchmarks whose models are the loopback server, filled
// with raw memories.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "runtime/runtime.hpp"
#include "store/memory_engine.hpp"

namespace kova::bench {

// Adds `memories` raw memories ("memory <i>") in batches of 1,000 per add,
// batch b going to the user "u<b % users>".
inline std::shared_ptr<store::MemoryEngine> filled_engine(runtime::Runtime& runtime, int port, std::size_t memories,
                                                          std::size_t users) {
  auto engine = runtime.block_on(store::MemoryEngine::create(loopback_engine_config(port), runtime.executor())).value();
  for (std::size_t done = 0; done < memories; done += 1000) {
    std::vector<ChatMessage> batch;
    for (std::size_t i = 0; i < 1000 && done + i < memories; ++i) {
      batch.push_back({"user", "memory " + std::to_string(done + i)});
    }
    store::Scope scope{"u" + std::to_string(done / 1000 % users)};
    (void)runtime.block_on(engine->add(std::move(batch), std::move(scope), std::nullopt, false)).value();
  }
  return engine;
}

}  // namespace kova::bench
