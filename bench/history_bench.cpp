// History throughput: add_event per second on a file and in memory, and
// get_history on a table of 100,000 rows.
//
//   history_bench DIR [ADDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/use_future.hpp>

#include "history/sqlite_history.hpp"
#include "runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kova::MemoryAction;
using kova::Uuid;
using kova::history::SqliteHistory;

// `count` adds from `tasks` concurrent tasks; returns seconds.
double timed_adds(kova::runtime::Runtime& runtime, std::shared_ptr<SqliteHistory> store,
                  const std::vector<Uuid>& memories, int count, int tasks) {
  // Each of `tasks` coroutines performs count / tasks adds, rounded down. 2,000 adds over 8 tasks
  // gives 250 each, and 2,003 would still give 2,000 events.
  auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(
        runtime.executor(),
        [](std::shared_ptr<SqliteHistory> s, const std::vector<Uuid>* m, int n, int offset) -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) {
            // Task t starts at id t × n and wraps modulo the id count. With 1,000 ids and n = 250,
            // task 5 starts at 1,250, which is id 250. Above 1,000 adds, memories receive several
            // events each.
            auto event = co_await s->add_event((*m)[static_cast<std::size_t>(offset + i) % m->size()], std::nullopt,
                                               "memory text", MemoryAction::Add);
            if (!event) std::abort();
          }
        }(store, &memories, count / tasks, t * (count / tasks)),
        asio::use_future));
  }
  // get() blocks until each task ends and rethrows any exception it raised.
  for (auto& f : done) f.get();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: history_bench DIR [ADDS]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  int adds = argc > 2 ? std::atoi(argv[2]) : 2000;
  kova::runtime::Runtime runtime(2);
  std::vector<Uuid> memories;
  for (int i = 0; i < 1000; ++i) memories.push_back(kova::new_memory_id());

  auto file_store = runtime.block_on(SqliteHistory::open((dir / "bench.db").string())).value();
  double file_s = timed_adds(runtime, file_store, memories, adds, 8);

  auto memory_store = runtime.block_on(SqliteHistory::open(":memory:")).value();
  // 100,000 adds over the 1,000 ids leave 100 rows per memory, the table the reads below query.
  double memory_s = timed_adds(runtime, memory_store, memories, 100000, 8);

  // 100,000 rows over 1,000 memories: 100 rows each.
  auto start = Clock::now();
  const int reads = 2000;
  std::size_t rows = 0;
  for (int i = 0; i < reads; ++i) {
    // i % 1,000 visits every memory twice over the 2,000 reads.
    rows += runtime.block_on(memory_store->get_history(memories[static_cast<std::size_t>(i) % memories.size()]))
                .value()
                .size();
  }
  double read_s = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("{\"file_add_events_per_s\": %.0f, \"memory_add_events_per_s\": %.0f, "
              "\"get_history_us\": %.1f, \"rows_per_history\": %.0f, \"table_rows\": 100000}\n",
              adds / file_s, 100000 / memory_s, read_s / reads * 1e6, static_cast<double>(rows) / reads);
  return 0;
}
