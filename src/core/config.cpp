/*
 * Turns JSON text into the engine and telemetry configuration records. Each record is described as
 * an array of FieldReader entries: a key, whether it is required, and a callback that reads the
 * value into a member bound by reference. That array is handed to JsonReader::read_record. Small
 * factories build the entries for each value kind, and some add checks: wire texts refuse control
 * characters, timeouts refuse non-positive values, and embedding roles refuse an unusable
 * `fields`. Nested sections recurse through their own read functions, and optional ones go through
 * read_optional. read_config wraps read_json_document and reports its error text as a Json error.
 */
#include "core/config.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/json_reader.hpp"

namespace kova {
namespace {

// Field readers bound to a member of the record being filled.
FieldReader text(std::string_view name, std::string& out, bool required = false) {
  // The lambda keeps a reference to `out`. Every reader built here is used inside the read
  // function that owns the record it points into, so the reference never outlives the member.
  return {name, required, [&out](JsonReader& r) { return r.read_string(out); }};
}

// A JSON null leaves the text absent and a string fills it, so null and a left-out key end the
// same way.
FieldReader optional_text(std::string_view name, std::optional<std::string>& out) {
  return {name, false, [&out](JsonReader& r) {
            return r.read_optional(out, [](JsonReader& rr, std::string& v) { return rr.read_string(v); });
          }};
}

// A text that ends up in a request line or header (a URL, a key, a model
// name): a control character there would cut the URL short or inject a
// header, so it is refused where the configuration is read.
ReadStatus read_wire_text(JsonReader& r, std::string_view name, std::string& out) {
  // The whole string is read before it is scanned. The failure is therefore reported just past the
  // closing quote; for "k\r\nX-Injected: yes" as api_key this is column 59. The bytes are viewed
  // as unsigned char, so UTF-8 bytes of 0x80 and above pass, and only C0 controls and DEL (0x7f)
  // fail.
  if (auto status = r.read_string(out); !status) return status;
  for (unsigned char c : out) {
    if (c < 0x20 || c == 0x7f) return r.fail(fmt::format("invalid value: `{}` holds a control character", name));
  }
  return {};
}

FieldReader wire_text(std::string_view name, std::string& out, bool required = false) {
  // `name` is captured as a string_view by value, so the message can name the key. Every caller
  // passes a literal, so the view stays valid.
  return {name, required, [name, &out](JsonReader& r) { return read_wire_text(r, name, out); }};
}

FieldReader optional_wire_text(std::string_view name, std::optional<std::string>& out) {
  return {name, false, [name, &out](JsonReader& r) {
            return r.read_optional(out, [name](JsonReader& rr, std::string& v) { return read_wire_text(rr, name, v); });
          }};
}

// Sign, width and type checks are left to the reader. For max_tokens, 4294967295 is taken, while
// -1, 4294967296 and 1.5 fail.
FieldReader u32(std::string_view name, std::uint32_t& out) {
  return {name, false, [&out](JsonReader& r) { return r.read_u32(out); }};
}

FieldReader u64(std::string_view name, std::uint64_t& out) {
  return {name, false, [&out](JsonReader& r) { return r.read_u64(out); }};
}

FieldReader f32(std::string_view name, float& out) {
  return {name, false, [&out](JsonReader& r) { return r.read_f32(out); }};
}

// Seconds a request may take: a positive number.
FieldReader timeout(std::optional<float>& out) {
  return {"timeout_s", false, [&out](JsonReader& r) {
            return r.read_optional(out, [](JsonReader& rr, float& v) -> ReadStatus {
              if (auto status = rr.read_f32(v); !status) return status;
              // Writing !(v > 0) makes NaN fail as well as zero and negatives, and isfinite also
              // rejects infinity. So 0 and -1.5 fail, while 2.5 and the integer 10 are kept.
              if (!(v > 0.0f) || !std::isfinite(v)) return rr.fail("invalid value: `timeout_s` must be a positive number");
              return {};
            });
          }};
}

ReadStatus read_llm(JsonReader& r, LlmConfig& c) {
  // Marking base_url, api_key and model as required applies only when an llm section is present. A
  // missing section keeps every initializer, and a present one needs these three keys but not
  // non-empty values.
  const std::array fields = {text("provider", c.provider), wire_text("base_url", c.base_url, true),
                             wire_text("api_key", c.api_key, true), wire_text("model", c.model, true),
                             f32("temperature", c.temperature), u32("max_tokens", c.max_tokens),
                             timeout(c.timeout_s), u32("max_retries", c.max_retries)};
  return r.read_record("an LlmConfig object", fields);
}

ReadStatus read_embedding_role(JsonReader& r, EmbeddingRoleConfig& c) {
  auto read_fields = [&c](JsonReader& rr) -> ReadStatus {
    // The full value is read before it is checked, so both checks report the column after the
    // value. For "query": {"fields": []} that is column 83.
    if (auto status = rr.read_value(c.fields); !status) return status;
    if (!c.fields.is_object()) return rr.fail("invalid type: `fields` must be an object");
    // Only the top-level members of `fields` are checked. {"input_type": "query", "n": [1]}
    // passes, and {"input": "x"} fails.
    if (c.fields.contains("input") || c.fields.contains("model")) {
      return rr.fail("invalid value: `fields` may not set \"input\" or \"model\"");
    }
    return {};
  };
  const std::array fields = {text("prefix", c.prefix), optional_wire_text("model", c.model),
                             FieldReader{"fields", false, read_fields}};
  return r.read_record("an embedding role object", fields);
}

FieldReader embedding_role(std::string_view name, std::optional<EmbeddingRoleConfig>& out) {
  // The function read_embedding_role is passed as the inner reader. A null role leaves document or
  // query absent.
  return {name, false, [&out](JsonReader& r) { return r.read_optional(out, read_embedding_role); }};
}

ReadStatus read_embedding(JsonReader& r, EmbeddingConfig& c) {
  const std::array fields = {text("provider", c.provider), wire_text("base_url", c.base_url, true),
                             wire_text("api_key", c.api_key, true), wire_text("model", c.model, true),
                             u64("dims", c.dims), optional_text("cache_dir", c.cache_dir),
                             embedding_role("document", c.document), embedding_role("query", c.query),
                             timeout(c.timeout_s), u32("max_retries", c.max_retries)};
  return r.read_record("an EmbeddingConfig object", fields);
}

ReadStatus read_vector(JsonReader& r, VectorConfig& c) {
  const std::array fields = {text("provider", c.provider),
                             text("collection_name", c.collection_name), u64("dims", c.dims),
                             optional_wire_text("upstash_url", c.upstash_url),
                             optional_wire_text("upstash_token", c.upstash_token), optional_text("path", c.path)};
  return r.read_record("a VectorConfig object", fields);
}

ReadStatus read_history(JsonReader& r, HistoryConfig& c) {
  const std::array fields = {text("db_path", c.db_path)};
  return r.read_record("a HistoryConfig object", fields);
}

ReadStatus read_reranker(JsonReader& r, RerankerConfig& c) {
  const std::array fields = {text("provider", c.provider, true), optional_wire_text("model", c.model),
                             optional_wire_text("api_key", c.api_key),
                             optional_wire_text("base_url", c.base_url),
                             u64("top_k_multiplier", c.top_k_multiplier), timeout(c.timeout_s),
                             u32("max_retries", c.max_retries)};
  return r.read_record("a RerankerConfig object", fields);
}

ReadStatus read_graph(JsonReader& r, GraphConfig& c) {
  const std::array fields = {
      text("provider", c.provider),
      optional_text("kuzu_db_path", c.kuzu_db_path),
      optional_wire_text("neo4j_url", c.neo4j_url),
      optional_text("neo4j_username", c.neo4j_username),
      optional_text("neo4j_password", c.neo4j_password),
      optional_text("neo4j_database", c.neo4j_database),
      optional_text("custom_prompt", c.custom_prompt),
      optional_text("path", c.path),
      FieldReader{"llm", false, [&c](JsonReader& rr) { return rr.read_optional(c.llm, read_llm); }}};
  return r.read_record("a GraphConfig object", fields);
}

ReadStatus read_telemetry(JsonReader& r, TelemetryConfig& c) {
  // Only the exact names "stdout" and "python" are accepted. Any other string, such as "stderr",
  // fails, and so does null, because read_string refuses it before the comparison.
  auto read_console = [&c](JsonReader& rr) -> ReadStatus {
    std::string name;
    if (auto status = rr.read_string(name); !status) return status;
    if (name == "stdout") {
      c.console = ConsoleOutput::Stdout;
    } else if (name == "python") {
      c.console = ConsoleOutput::Python;
    } else {
      return rr.fail(fmt::format("invalid value: unknown console `{}`, expected `stdout` or `python`", name));
    }
    return {};
  };
  const std::array fields = {text("otlp_endpoint", c.otlp_endpoint),
                             text("service_name", c.service_name), FieldReader{"console", false, read_console}};
  return r.read_record("a TelemetryConfig object", fields);
}

ReadStatus read_search(JsonReader& r, SearchConfig& c) {
  auto read_mode = [&c](JsonReader& rr) -> ReadStatus {
    std::string name;
    if (auto status = rr.read_string(name); !status) return status;
    auto mode = search_mode_named(name);
    // The names are matched case-sensitively by search_mode_named, so "Hybrid" fails in the same
    // way as "fuzzy".
    if (!mode) return rr.fail(fmt::format("invalid value: unknown search mode `{}`, expected `vector`, `keyword` or `hybrid`", name));
    c.mode = *mode;
    return {};
  };
  const std::array fields = {FieldReader{"mode", false, read_mode}, u32("rrf_k", c.rrf_k),
                             u32("candidates", c.candidates)};
  return r.read_record("a SearchConfig object", fields);
}

ReadStatus read_engine(JsonReader& r, MemoryEngineConfig& c) {
  // llm, embedding, vector and history are plain members, so their readers call read_llm and the
  // others directly, and a null there fails with an invalid type. The four optional sections go
  // through read_optional, where null means absent.
  const std::array fields = {
      FieldReader{"llm", false, [&c](JsonReader& rr) { return read_llm(rr, c.llm); }},
      FieldReader{"embedding", false, [&c](JsonReader& rr) { return read_embedding(rr, c.embedding); }},
      FieldReader{"vector", false, [&c](JsonReader& rr) { return read_vector(rr, c.vector); }},
      FieldReader{"history", false, [&c](JsonReader& rr) { return read_history(rr, c.history); }},
      FieldReader{"reranker", false, [&c](JsonReader& rr) { return rr.read_optional(c.reranker, read_reranker); }},
      FieldReader{"graph", false, [&c](JsonReader& rr) { return rr.read_optional(c.graph, read_graph); }},
      FieldReader{"telemetry", false, [&c](JsonReader& rr) { return rr.read_optional(c.telemetry, read_telemetry); }},
      FieldReader{"search", false, [&c](JsonReader& rr) { return rr.read_optional(c.search, read_search); }},
      optional_text("custom_fact_extraction_prompt", c.custom_fact_extraction_prompt),
      optional_text("custom_update_memory_prompt", c.custom_update_memory_prompt)};
  return r.read_record("a MemoryEngineConfig object", fields);
}

template <class T, class ReadFn>
Result<T> read_config(std::string_view json_text, ReadFn read) {
  // A success moves the record out. A failure keeps the reader's message, including its line and
  // column, as the payload of a Json-kind error.
  auto value = read_json_document<T>(json_text, read);
  if (!value) return fail(ErrorKind::Json, std::move(value.error()));
  return std::move(*value);
}

}  // namespace

// These functions hold the values the record initializers use, so the defaults of a
// default-constructed record and of keys left out of the text both come from here.
std::string default_llm_provider() { return "openai"; }
std::string default_embedding_provider() { return "openai"; }
std::string default_vector_provider() { return "flat"; }
std::string default_graph_provider() { return "flat"; }
std::string default_collection() { return "kova_memories"; }
std::string default_history_path() { return "kova_history.db"; }
std::string default_otlp_endpoint() { return "http://localhost:4317"; }
std::string default_service_name() { return "kova"; }
std::string default_openai_base_url() { return "https://api.openai.com/v1"; }

std::optional<SearchMode> search_mode_named(std::string_view name) {
  if (name == "vector") return SearchMode::Vector;
  if (name == "keyword") return SearchMode::Keyword;
  if (name == "hybrid") return SearchMode::Hybrid;
  return std::nullopt;
}

// The switch names every enumerator. The trailing return covers only a value outside them, which
// maps to "vector".
const char* search_mode_name(SearchMode mode) {
  switch (mode) {
    case SearchMode::Vector: return "vector";
    case SearchMode::Keyword: return "keyword";
    case SearchMode::Hybrid: return "hybrid";
  }
  return "vector";
}

// Both entry points share read_config and differ only in the record type and its top-level read
// function.
Result<MemoryEngineConfig> read_memory_engine_config(std::string_view json_text) {
  return read_config<MemoryEngineConfig>(json_text, read_engine);
}

Result<TelemetryConfig> read_telemetry_config(std::string_view json_text) {
  return read_config<TelemetryConfig>(json_text, read_telemetry);
}

}  // namespace kova
