// Search cost by ranking, without the query embedding: N memories of one
// user (the turns of the LoCoMo conversations in DATA_DIR, cycled, each
// with a random vector), queried with the benchmark's questions. Vector
// search takes the best 10; keyword search the best 10 by BM25; hybrid
// search the best CANDIDATES of each, fused to 10 as the engine does with
// its default settings. Also
// reports the keyword index's bytes against the bytes of the texts.
// "hybrid_over_vector" is the median of the per-round ratios.
//
//   hybrid_bench DATA_DIR [MEMORIES] [DIMS] [CANDIDATES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "vector/flat_table.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kova::Json;

// Turns as "Speaker: text", and the questions, of every conversation file.
void load(const std::filesystem::path& dir, std::vector<std::string>& turns, std::vector<std::string>& questions) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  const std::regex session(R"(session_\d+)");
  for (const auto& file : files) {
    std::ifstream in(file);
    Json conversation = Json::parse(in);
    for (const auto& [key, value] : conversation.items()) {
      if (!std::regex_match(key, session) || !value.is_array()) continue;
      for (const auto& turn : value) {
        turns.push_back(turn["speaker"].get<std::string>() + ": " + turn["text"].get<std::string>());
      }
    }
    for (const auto& qa : conversation["qa"]) questions.push_back(qa["question"].get<std::string>());
  }
}

template <class F>
double mean_seconds(std::size_t count, F&& f) {
  auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) f(i);
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(count);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hybrid_bench DATA_DIR [MEMORIES] [DIMS] [CANDIDATES]\n");
    return 2;
  }
  const std::size_t n = argc > 2 ? std::stoul(argv[2]) : 10000;
  const std::size_t dims = argc > 3 ? std::stoul(argv[3]) : 384;
  const std::size_t candidates = argc > 4 ? std::stoul(argv[4]) : kova::SearchConfig{}.candidates;
  const std::size_t rrf_k = kova::SearchConfig{}.rrf_k;
  std::vector<std::string> turns, questions;
  load(argv[1], turns, questions);
  if (turns.empty() || questions.empty()) {
    std::fprintf(stderr, "no conversations in %s\n", argv[1]);
    return 1;
  }

  std::mt19937 rng(42);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto random_vector = [&] {
    std::vector<float> v(dims);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  kova::vector::FlatTable table;
  std::size_t text_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = turns[i % turns.size()];
    text_bytes += text.size();
    table.insert(kova::new_memory_id(), random_vector(), Json{{"text", text}, {"user_id", "u"}});
  }
  std::vector<std::vector<float>> query_vectors;
  for (std::size_t i = 0; i < questions.size(); ++i) query_vectors.push_back(random_vector());

  kova::MemoryFilter filter;
  filter.user_id = "u";
  std::size_t sink = 0;
  const std::size_t q = questions.size();
  auto vector_pass = [&](std::size_t i) { sink += table.search(query_vectors[i], 10, &filter).size(); };
  auto keyword_pass = [&](std::size_t i) { sink += table.text_search(questions[i], 10, &filter).size(); };
  auto hybrid_pass = [&](std::size_t i) {
    sink += table.hybrid_search(query_vectors[i], questions[i], 10, std::max<std::size_t>(10, candidates), rrf_k, &filter)
                .size();
  };
  // Rounds alternate the three, so that a busy neighbour slows them alike;
  // each figure is the median over the rounds of the mean per query.
  std::vector<double> vector_rounds, keyword_rounds, hybrid_rounds, ratios;
  for (int round = 0; round < 7; ++round) {
    vector_rounds.push_back(mean_seconds(q, vector_pass));
    keyword_rounds.push_back(mean_seconds(q, keyword_pass));
    hybrid_rounds.push_back(mean_seconds(q, hybrid_pass));
    ratios.push_back(hybrid_rounds.back() / vector_rounds.back());
  }
  double vector_s = median(vector_rounds), keyword_s = median(keyword_rounds), hybrid_s = median(hybrid_rounds);
  std::printf(
      "{\"memories\": %zu, \"dims\": %zu, \"candidates\": %zu, \"queries\": %zu, \"vector_us\": %.1f, "
      "\"keyword_us\": %.1f, \"hybrid_us\": %.1f, \"hybrid_over_vector\": %.2f, \"text_bytes\": %zu, "
      "\"keyword_index_bytes\": %zu, \"index_over_text\": %.2f, \"hits\": %zu}\n",
      n, dims, candidates, q, vector_s * 1e6, keyword_s * 1e6, hybrid_s * 1e6, median(ratios), text_bytes,
      table.text_index_bytes(), static_cast<double>(table.text_index_bytes()) / static_cast<double>(text_bytes), sink);
  return 0;
}
