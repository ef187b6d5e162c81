// The durable store's costs: opening a file of N memories against reading
// the same file once sequentially (both with the file in the page cache),
// and a raw add with the memories and the history in one file against the
// in-memory index (history in a file of its own, and in memory), in
// batches of 1 and 100 messages. An in-process loopback server answers
// embedding requests at once.
//
//   durable_bench DIR [MEMORIES] [DIMS] [ROUNDS]
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "runtime/runtime.hpp"
#include "store/memory_engine.hpp"
#include "vector/flat_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kova::Json;

// Uses the steady clock, so a wall-clock adjustment during a run cannot skew a timing.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the samples by value, so sorting leaves the caller's vector in insertion order. For an
// even count it picks the upper middle value: sorted [1, 2, 3, 9] gives v[2] = 3. It needs at
// least one sample, since v[0] of an empty vector is out of range.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Fills `path` with `count` memories in one transaction, as the index
// stores them, after the index has created its tables.
void fill(kova::runtime::Runtime& runtime, const std::string& path, std::size_t count, std::size_t dims) {
  (void)runtime.block_on(kova::vector::FlatIndex::open(kova::sqlite::Worker::start_owned(path))).value();
  // A second, plain connection writes the rows itself, beside the index's own insert path. The
  // index opened just above has already created the memories table, so the INSERT below can be
  // prepared.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // One transaction around all rows, so SQLite commits once rather than once per row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO memories (id, vector, payload) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  std::vector<float> vector(dims);
  for (std::size_t i = 0; i < count; ++i) {
    // Gives deterministic values in [0, 100/101] that vary with row and dimension without a random
    // generator. For example, i = 1 and d = 2 gives (31 + 14) % 101 = 45, which becomes 45/101 ≈
    // 0.446.
    for (std::size_t d = 0; d < dims; ++d) vector[d] = static_cast<float>((i * 31 + d * 7) % 101) / 101.0f;
    // Each row gets a fresh id.
    std::string id = kova::new_memory_id().to_string();
    // user_id cycles over 100 users, so row 250 gets "u50". agent_id and run_id are null, and both
    // timestamps are the same fixed text for every row.
    std::string payload = kova::to_compact_json(Json{{"text", "memory number " + std::to_string(i)},
                                                     {"user_id", "u" + std::to_string(i % 100)},
                                                     {"agent_id", nullptr},
                                                     {"run_id", nullptr},
                                                     {"created_at", "2026-12-12T00:00:00Z"},
                                                     {"updated_at", "2026-12-12T00:00:00Z"}});
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so id and payload may be destroyed at the end
    // of this iteration.
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    // The vector is stored as raw float bytes, dims × 4 of them: 6,144 bytes at 1,536 dims.
    sqlite3_bind_blob(insert, 2, vector.data(), static_cast<int>(dims * sizeof(float)), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // Resetting makes the prepared statement runnable again; the next iteration's binds replace
    // these values.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // The TRUNCATE checkpoint copies any write-ahead log contents into the main file and empties the
  // log. This way file_size and read_whole below cover every row.
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The baseline for opening: reads the whole file in 1 MiB chunks and returns the seconds taken.
double read_whole(const std::string& path) {
  auto start = Clock::now();
  // If the open fails, fd is -1, read returns -1 and the loop ends at once, giving a near-zero
  // time.
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(1 << 20);
  // The volatile sink makes each chunk's first byte actually used.
  volatile char sink = 0;
  while (::read(fd, buffer.data(), buffer.size()) > 0) sink = sink + buffer[0];
  ::close(fd);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: durable_bench DIR [MEMORIES] [DIMS] [ROUNDS]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Defaults: 100,000 memories of 1,536 dims, and 200 rounds for single-message adds.
  const std::size_t memories = argc > 2 ? std::stoul(argv[2]) : 100000;
  const std::size_t dims = argc > 3 ? std::stoul(argv[3]) : 1536;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 200;
  std::filesystem::create_directories(dir);
  kova::runtime::Runtime runtime(2);

  // Opening.
  const std::string big = (dir / "open.db").string();
  // Starts from an empty file, so fill's rows are the only ones. remove returns false rather than
  // throwing when the file is absent.
  std::filesystem::remove(big);
  fill(runtime, big, memories, dims);
  // The size is taken after the checkpoint in fill, for the bytes-per-memory figure.
  const double file_bytes = static_cast<double>(std::filesystem::file_size(big));
  std::vector<double> reads, opens;
  // Five rounds alternate a plain read and an open, so both see the same page-cache state.
  for (int i = 0; i < 5; ++i) {
    reads.push_back(read_whole(big));
    auto start = Clock::now();
    // Each open builds a fresh index from the file; the previous round's index is destroyed at the
    // end of its iteration.
    auto index = runtime.block_on(kova::vector::FlatIndex::open(kova::sqlite::Worker::start_owned(big))).value();
    opens.push_back(seconds_since(start));
    // Aborts on a count mismatch, so a partial load cannot report a fast open.
    if (index->size() != memories) std::abort();
  }
  std::filesystem::remove(big);

  // Raw adds.
  std::string vector_json = kova::bench::fixed_embedding_json(dims);
  asio::io_context server_context(1);
  asio::ip::tcp::acceptor acceptor(server_context);
  int port = kova::bench::listen(server_context, acceptor, kova::bench::fixed_embeddings(vector_json));
  std::thread server_thread([&] { server_context.run(); });
  // The same loopback base URL serves both the embedding and the llm settings.
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  // A null vector path and a history path of ":memory:" give the fully in-memory engine used for
  // comparison.
  auto engine_with = [&](std::optional<std::string> vector_path, std::string history_path) {
    kova::MemoryEngineConfig config;
    config.embedding.base_url = base;
    config.llm.base_url = base;
    config.vector.path = vector_path;
    config.history.db_path = history_path;
    return runtime.block_on(kova::store::MemoryEngine::create(config, runtime.executor())).value();
  };
  // Deletes the main files and their -wal and -shm sidecars, so each engine starts empty. Removing
  // only the main file would leave an old log beside the new database.
  for (const char* name : {"memory_history.db", "durable.db"}) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir / (std::string(name) + suffix));
  }
  auto in_memory = engine_with(std::nullopt, ":memory:");
  auto history_file = engine_with(std::nullopt, (dir / "memory_history.db").string());
  const std::string durable_path = (dir / "durable.db").string();
  // The same path for vectors and history puts the memories and the history in one file.
  auto durable = engine_with(durable_path, durable_path);

  // Opens the JSON object without closing it. The batch loop appends fields, and the final printf
  // closes the brace.
  std::printf("{\"memories\": %zu, \"dims\": %zu, \"file_bytes_per_memory\": %.0f, \"read_s\": %.3f, \"open_s\": %.3f, "
              "\"open_over_read\": %.2f",
              memories, dims, file_bytes / static_cast<double>(memories), median(reads), median(opens),
              median(opens) / median(reads));
  for (std::size_t batch : {1, 100}) {
    std::vector<double> memory_times, history_file_times, durable_times;
    // Batches of 100 run a tenth as many rounds, with a floor of 5. The default 200 gives 20, and
    // ROUNDS = 30 gives max(3, 5) = 5.
    int batch_rounds = batch == 1 ? rounds : std::max(rounds / 10, 5);
    for (int round = 0; round < batch_rounds; ++round) {
      // Messages are built before the clock starts, so only the add call is timed, in
      // microseconds.
      auto time_add = [&](kova::store::MemoryEngine& e) {
        std::vector<kova::ChatMessage> messages;
        for (std::size_t i = 0; i < batch; ++i) messages.push_back({"user", "memory " + std::to_string(i)});
        auto start = Clock::now();
        (void)runtime.block_on(e.add(std::move(messages), kova::store::Scope{"u1"}, std::nullopt, false)).value();
        return seconds_since(start) * 1e6;
      };
      // The three engines run in turn within each round, so they share cache and load conditions.
      memory_times.push_back(time_add(*in_memory));
      history_file_times.push_back(time_add(*history_file));
      durable_times.push_back(time_add(*durable));
    }
    // Ratios are taken between medians, not per round.
    std::printf(", \"add%zu_memory_us\": %.0f, \"add%zu_history_file_us\": %.0f, \"add%zu_durable_us\": %.0f, "
                "\"add%zu_durable_over_history_file\": %.2f, \"add%zu_durable_over_memory\": %.2f",
                batch, median(memory_times), batch, median(history_file_times), batch, median(durable_times), batch,
                median(durable_times) / median(history_file_times), batch,
                median(durable_times) / median(memory_times));
  }
  std::printf("}\n");
  // The engines are released while the loopback server still runs. The server is stopped and its
  // thread joined last, so server_context outlives the lambda that captured it by reference.
  in_memory.reset();
  history_file.reset();
  durable.reset();
  server_context.stop();
  server_thread.join();
  return 0;
}
