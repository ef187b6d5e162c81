// The engine's own time per search and per raw add, beyond the HTTP and
// SQLite work it waits on. An in-process loopback server answers embedding
// requests at once with 1,536-dimensional vectors; the index holds 100,000
// memories of 100 users (a scoped search scores 1,000 of them); history is
// in memory. The parts are timed in turn within each round, so that they see
// the same cache conditions, and the overhead is the median over rounds.
//
//   engine_bench [MEMORIES] [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "history/sqlite_history.hpp"
#include "loopback_engine.hpp"
#include "loopback_server.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "store/memory_engine.hpp"
#include "vector/flat_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kova::Json;
constexpr std::size_t kDims = 1536;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t memories = argc > 1 ? std::stoul(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::stoi(argv[2]) : 300;

  std::string vector_json = kova::bench::fixed_embedding_json(kDims);

  // Every embedding request gets one fixed vector per input text.
  asio::io_context server_context(1);
  asio::ip::tcp::acceptor acceptor(server_context);
  int port = kova::bench::listen(server_context, acceptor, kova::bench::fixed_embeddings(vector_json));
  std::thread server_thread([&] { server_context.run(); });

  kova::runtime::Runtime runtime(2);
  // 100 users, 1,000 memories each at the default size.
  auto engine = kova::bench::filled_engine(runtime, port, memories, 100);

  // The same index content on its own, for the index's share of a search.
  kova::vector::FlatIndex index;
  std::vector<float> vector = Json::parse(vector_json)["embedding"].get<std::vector<float>>();
  for (std::size_t i = 0; i < memories; ++i) {
    Json payload = {{"text", "memory"}, {"user_id", "u" + std::to_string(i / 1000 % 100)}};
    (void)runtime.block_on(index.insert(kova::new_memory_id(), vector, std::move(payload)));
  }
  kova::MemoryFilter scope{"u3", std::nullopt, std::nullopt, std::nullopt};


  kova::net::HttpClient client(runtime.executor());
  std::string embed_body = R"({"model":"text-embedding-3-small","input":["what did I say about memory?"]})";
  auto headers = std::vector<kova::net::HttpHeader>{{"Authorization", "Bearer "}, {"Content-Type", "application/json"}};
  auto history = runtime.block_on(kova::history::SqliteHistory::open(":memory:")).value();
  auto time_us = [](auto&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  std::vector<double> https, index_searches, searches, search_overheads, history_writes, inserts, adds, add_overheads;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/embeddings";
  for (int round = 0; round < repeats; ++round) {
    double http = time_us([&] { (void)runtime.block_on(client.post(url, headers, embed_body)); });
    double index_search = time_us([&] { (void)runtime.block_on(index.search(vector, 5, &scope)); });
    double search = time_us([&] {
      auto found = runtime.block_on(engine->search("what did I say about memory?", kova::store::Scope{"u3"}, 5,
                                                   std::nullopt, false));
      if (!found || found->memories.size() != 5) std::abort();
    });
    double history_write = time_us([&] {
      (void)runtime.block_on(history->add_event(kova::new_memory_id(), std::nullopt, "memory", kova::MemoryAction::Add));
    });
    double insert = time_us([&] {
      (void)runtime.block_on(index.insert(kova::new_memory_id(), vector, Json{{"text", "memory"}, {"user_id", "u3"}}));
    });
    double add = time_us([&] {
      std::vector<kova::ChatMessage> one = {{"user", "one more memory"}};
      (void)runtime.block_on(engine->add(std::move(one), kova::store::Scope{"u3"}, std::nullopt, false)).value();
    });
    https.push_back(http);
    index_searches.push_back(index_search);
    searches.push_back(search);
    search_overheads.push_back(search - http - index_search);
    history_writes.push_back(history_write);
    inserts.push_back(insert);
    adds.push_back(add);
    add_overheads.push_back(add - http - history_write - insert);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double http = median(https), index_search = median(index_searches), search = median(searches);
  double history_write = median(history_writes), insert = median(inserts), add = median(adds);

  std::printf(
      "{\"memories\": %zu, \"search_us\": %.1f, \"embed_http_us\": %.1f, \"index_search_us\": %.1f, "
      "\"search_overhead_us\": %.1f, \"add_us\": %.1f, \"history_write_us\": %.1f, \"index_insert_us\": %.1f, "
      "\"add_overhead_us\": %.1f}\n",
      memories, search, http, index_search, median(search_overheads), add, history_write, insert,
      median(add_overheads));
  engine.reset();
  server_context.stop();
  server_thread.join();
  return 0;
}
