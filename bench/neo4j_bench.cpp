// Time per statement of the graph's embedding search through Kova's Bolt
// client, against a Neo4j that bench/neo4j_search.py has filled. The query
// vector is sin(i) for i < DIMS, the same one the script gives the other
// client.
//
//   neo4j_bench PORT PASSWORD DIMS [REPEATS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "graph/bolt/client.hpp"
#include "graph/neo4j_graph_store.hpp"

namespace bolt = kova::graph::bolt;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: neo4j_bench PORT PASSWORD DIMS [REPEATS]\n");
    return 2;
  }
  const std::size_t dims = std::stoul(argv[3]);
  const int repeats = argc > 4 ? std::stoi(argv[4]) : 300;
  asio::io_context context;
  auto run = [&context](auto work) {
    auto done = asio::co_spawn(context, std::move(work), asio::use_future);
    context.restart();
    context.run();
    return done.get();
  };
  bolt::BoltConfig config;
  config.host = "127.0.0.1";
  config.port = argv[1];
  config.user = "neo4j";
  config.password = argv[2];
  auto client = run(bolt::Client::connect(context.get_executor(), config));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  bolt::List query;
  for (std::size_t i = 0; i < dims; ++i) query.emplace_back(std::sin(static_cast<double>(i)));
  bolt::Map parameters = {{"embedding", query}, {"threshold", 0.5}, {"user_id", ""}, {"agent_id", ""},
                          {"limit", 30}};
  std::vector<double> times;
  std::size_t rows = 0;
  for (int i = 0; i < repeats + 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto found = run((*client)->run(kova::graph::kNeo4jEmbeddingSearch, parameters, true));
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!found) {
      std::fprintf(stderr, "%s\n", found.error().c_str());
      return 1;
    }
    rows = found->records.size();
    if (i >= 20) times.push_back(us);  // the first ones warm the server's plan cache
  }
  std::sort(times.begin(), times.end());
  nlohmann::json out = {{"statement", kova::graph::kNeo4jEmbeddingSearch},
                        {"rows", rows},
                        {"median_us", times[times.size() / 2]}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
