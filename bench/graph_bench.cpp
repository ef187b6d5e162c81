// The flat graph at scale: adding relations for 100 users (time per relation
// at 1k, 10k and 100k, which stays flat when adding is linear in time), then
// one user's text search and embedding search at the full size.
//
//   graph_bench [RELATIONS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "graph/flat_graph.hpp"
#include "runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kova::MemoryFilter;
using kova::graph::Entity;
using kova::graph::Relation;

constexpr int kUsers = 100;
constexpr int kDims = 8;

MemoryFilter user_scope(int user) { return {"user-" + std::to_string(user), std::nullopt, std::nullopt, std::nullopt}; }

std::vector<float> embedding_of(int name) {
  std::mt19937 rng(static_cast<unsigned>(name));
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  for (float& x : v) x = normal(rng);
  return v;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100'000;
  kova::runtime::Runtime runtime(2);
  kova::graph::FlatGraph graph;

  // Each user has its own people and places; relations arrive in time order
  // from all users, as they would.
  int added = 0;
  std::printf("relations  us_per_relation\n");
  for (int checkpoint : {1'000, 10'000, 100'000}) {
    if (checkpoint > total) break;
    auto start = Clock::now();
    int from = added;
    for (; added < checkpoint; ++added) {
      int user = added % kUsers;
      int a = user * 1'000 + (added / kUsers) % 700;
      int b = user * 1'000 + (added / kUsers * 7 + 3) % 700;
      std::vector<Entity> ends = {{"person " + std::to_string(a), "Person", embedding_of(a), std::nullopt, 0},
                                  {"place " + std::to_string(b), "Place", embedding_of(b), std::nullopt, 0}};
      std::vector<Relation> relations = {{ends[0].name, "visited " + std::to_string(added % 13), ends[1].name,
                                          std::nullopt, 0, true}};
      if (!runtime.block_on(graph.add_relations(relations, ends, user_scope(user)))) std::abort();
    }
    std::printf("%9d  %15.2f\n", checkpoint, micros_since(start) / (checkpoint - from));
  }

  constexpr int kSearches = 200;
  auto start = Clock::now();
  std::size_t found = 0;
  for (int i = 0; i < kSearches; ++i) {
    auto hits = runtime.block_on(graph.search("person 4" + std::to_string(i % 10), user_scope(i % kUsers), 100));
    if (!hits) std::abort();
    found += hits->size();
  }
  double text_us = micros_since(start) / kSearches;
  start = Clock::now();
  for (int i = 0; i < kSearches; ++i) {
    int user = i % kUsers;
    auto hits = runtime.block_on(graph.search_by_embedding(embedding_of(user * 1'000 + i % 700), user_scope(user), 100, 0.7f));
    if (!hits) std::abort();
    found += hits->size();
  }
  double embedding_us = micros_since(start) / kSearches;
  std::printf("one user's search at %d relations: text %.1f us, embedding %.1f us (%zu hits)\n", added, text_us,
              embedding_us, found);
}
