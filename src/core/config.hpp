// The engine and telemetry configuration records, their defaults, and
// reading them from JSON text. This is the only place that defines a default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kova {

std::string default_llm_provider();        // "openai"
std::string default_embedding_provider();  // "openai"
std::string default_vector_provider();     // "flat"
std::string default_graph_provider();      // "flat"
std::string default_collection();          // "kova_memories"
std::string default_history_path();        // "kova_history.db"
std::string default_otlp_endpoint();       // unencrypted, loopback, port 4317
std::string default_service_name();        // "kova"
std::string default_openai_base_url();     // the public OpenAI API, path /v1

// A chat model. A section that is given must name base_url, api_key and model.
struct LlmConfig {
  std::string provider = default_llm_provider();
  std::string base_url = default_openai_base_url();
  std::string api_key;
  std::string model = "gpt-4.1-nano";
  float temperature = 0.0f;
  std::uint32_t max_tokens = 1000;
  std::optional<float> timeout_s = {};  // absent: no time limit
  std::uint32_t max_retries = 0;   // retries of 429, 5xx and failed connections
};

// How texts of one kind (stored memories, or search queries) are sent to
// the embedding model, for models that embed the two differently: a prefix
// put before each text (e5-style "passage: "), another model name, and
// members added to the request body (an "input_type"). Each is optional.
struct EmbeddingRoleConfig {
  std::string prefix;
  std::optional<std::string> model;
  Json fields = Json::object();  // never "input" or "model"
};

// An embedding model. A section that is given must name base_url, api_key and model.
struct EmbeddingConfig {
  std::string provider = default_embedding_provider();
  std::string base_url = default_openai_base_url();
  std::string api_key;
  std::string model = "text-embedding-3-small";
  std::uint64_t dims = 1536;  // informational only
  std::optional<std::string> cache_dir;
  std::optional<EmbeddingRoleConfig> document;  // absent: texts are sent as they are
  std::optional<EmbeddingRoleConfig> query;
  std::optional<float> timeout_s = {};
  std::uint32_t max_retries = 0;
};

struct VectorConfig {
  std::string provider = default_vector_provider();
  std::string collection_name = default_collection();
  std::uint64_t dims = 1536;  // informational only
  std::optional<std::string> upstash_url;
  std::optional<std::string> upstash_token;
  // "flat" only: the SQLite file that keeps the memories across restarts.
  // Absent: in memory.
  std::optional<std::string> path;
};

struct HistoryConfig {
  std::string db_path = default_history_path();  // ":memory:" keeps it in memory
};

struct RerankerConfig {
  std::string provider;  // required
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::uint64_t top_k_multiplier = 3;
  std::optional<float> timeout_s = {};
  std::uint32_t max_retries = 0;
};

struct GraphConfig {
  std::string provider = default_graph_provider();
  std::optional<std::string> kuzu_db_path;
  std::optional<std::string> neo4j_url;
  std::optional<std::string> neo4j_username;
  std::optional<std::string> neo4j_password;
  std::optional<std::string> neo4j_database;
  std::optional<std::string> custom_prompt;
  std::optional<LlmConfig> llm;  // absent: the engine's main LLM is shared
  // "flat" only: the SQLite file that keeps the graph across restarts.
  // Absent: in memory.
  std::optional<std::string> path;
};

// Where telemetry's console layer writes events: standard output, or the
// Python `logging` package of the process that loaded the module.
enum class ConsoleOutput { Stdout, Python };

struct TelemetryConfig {
  std::string otlp_endpoint = default_otlp_endpoint();  // empty: OTEL_* variables decide
  std::string service_name = default_service_name();
  ConsoleOutput console = ConsoleOutput::Stdout;  // "console": "stdout" or "python"
};

// How search ranks memories: by vector similarity alone, by a BM25 keyword
// ranking of the memories' texts alone (the query is not embedded), or by
// fusing the two (reciprocal rank fusion, each ranking contributing its
// best `candidates` hits and weighing 1 / (rrf_k + rank)).
enum class SearchMode { Vector, Keyword, Hybrid };
std::optional<SearchMode> search_mode_named(std::string_view name);  // "vector", "keyword", "hybrid"
const char* search_mode_name(SearchMode mode);

struct SearchConfig {
  SearchMode mode = SearchMode::Vector;
  std::uint32_t rrf_k = 10;
  std::uint32_t candidates = 50;  // at least the search's own limit is taken
};

// Default-constructed, this is the default configuration: default llm,
// embedding, vector and history sections, everything else absent.
struct MemoryEngineConfig {
  LlmConfig llm;
  EmbeddingConfig embedding;
  VectorConfig vector;
  HistoryConfig history;
  std::optional<RerankerConfig> reranker;
  std::optional<GraphConfig> graph;
  std::optional<TelemetryConfig> telemetry;  // kept, read by no component
  std::optional<SearchConfig> search;         // absent: vector search
  std::optional<std::string> custom_fact_extraction_prompt;
  std::optional<std::string> custom_update_memory_prompt;
};

// Reads the configuration from JSON text. Unknown keys are skipped at every
// level; provider names are not checked here. A failure is a `Json` error
// whose payload ends with the line and column at which reading stopped.
Result<MemoryEngineConfig> read_memory_engine_config(std::string_view json_text);
Result<TelemetryConfig> read_telemetry_config(std::string_view json_text);

}  // namespace kova
