// Engine search with telemetry off, or on with its collector at ENDPOINT
// (live or down): the median time per search and the process's peak memory.
// An in-process loopback server answers embedding requests at once with
// 1,536-dimensional vectors; one user holds MEMORIES memories, so every
// search scans them all. bench/telemetry_overhead.py runs the three modes and
// gives the ratios.
//
//   telemetry_bench off|on [ENDPOINT] [MEMORIES] [SEARCHES]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "loopback_engine.hpp"
#include "loopback_server.hpp"
#include "runtime/runtime.hpp"
#include "store/memory_engine.hpp"
#include "telemetry/telemetry.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "off") != 0 && std::strcmp(argv[1], "on") != 0)) {
    std::fprintf(stderr, "usage: telemetry_bench off|on [ENDPOINT] [MEMORIES] [SEARCHES]\n");
    return 2;
  }
  const bool on = std::strcmp(argv[1], "on") == 0;
  const std::string endpoint = argc > 2 ? argv[2] : "http://127.0.0.1:4317";
  const std::size_t memories = argc > 3 ? std::stoul(argv[3]) : 10000;
  const int searches = argc > 4 ? std::stoi(argv[4]) : 3000;

  asio::io_context server_context(1);
  asio::ip::tcp::acceptor acceptor(server_context);
  int port = kova::bench::listen(server_context, acceptor,
                                 kova::bench::fixed_embeddings(kova::bench::fixed_embedding_json(1536)));
  std::thread server_thread([&] { server_context.run(); });

  if (on) {
    kova::TelemetryConfig telemetry;
    telemetry.otlp_endpoint = endpoint;
    telemetry.service_name = "telemetry-bench";
    if (auto started = kova::telemetry::init(telemetry); !started) {
      std::fprintf(stderr, "%s\n", started.error().display().c_str());
      return 1;
    }
  }

  kova::runtime::Runtime runtime(2);
  auto engine = kova::bench::filled_engine(runtime, port, memories, 1);  // one user holds them all

  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(searches));
  for (int i = 0; i < searches; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto found = runtime.block_on(engine->search("what did I say?", kova::store::Scope{"u0"}, 5, std::nullopt, false));
    if (!found || found->memories.size() != 5) std::abort();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"telemetry\": %s, \"memories\": %zu, \"searches\": %d, \"search_us\": %.1f, \"max_rss_kb\": %ld}\n",
              on ? "true" : "false", memories, searches, times[times.size() / 2], usage.ru_maxrss);
  std::fflush(stdout);
  if (on) kova::telemetry::shutdown();
  engine.reset();
  server_context.stop();
  server_thread.join();
  return 0;
}
