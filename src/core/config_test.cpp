/*
 * Runs read_memory_engine_config and read_telemetry_config end to end on JSON texts and checks
 * either the filled record or the error's kind and exact payload. The cases cover message
 * positions, defaults for an empty object and for keys left out of a given section, numbers at the
 * edges of their widths, and null versus left-out optional sections. They also cover unknown keys
 * at every depth, string escapes, the telemetry console, search modes, embedding roles, timeouts
 * and retries, and the nesting limit. Each test stands alone and builds its own text.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

namespace kova {
namespace {

// Each failing text with the exact message its reading ends with.
TEST(ConfigTest, ReadingErrorsNameTheKeyAndThePosition) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Lines count from 1 and columns from 0. A missing field is reported just past the closing
  // brace: {"llm": {"model": "m"}} gives column 22. A wrong scalar is reported just past the
  // value, as with null at column 12 of {"llm": null}, and a trailing character at the character
  // itself, as with the third brace of "{}}" at column 2.
  const Case cases[] = {
      {R"({"llm": {"model": "m"}})", "missing field `base_url` at line 1 column 22"},
      {R"({"llm": {"base_url": "u", "model": "m"}})", "missing field `api_key` at line 1 column 39"},
      {R"({"reranker": {}})", "missing field `provider` at line 1 column 15"},
      {R"({"graph": {"llm": {"base_url": "u", "api_key": ""}}})",
       "missing field `model` at line 1 column 50"},
      {"{\"llm\": {\"base_url\": \"u\", \"api_key\": \"\", \"model\": \"m\"},\n \"llm\": {}}",
       "duplicate field `llm` at line 2 column 6"},
      {R"({"history": {"db_path": "a", "db_path": "b"}})", "duplicate field `db_path` at line 1 column 38"},
      {R"({"llm": null})", "invalid type: found null, expected an LlmConfig object at line 1 column 12"},
      {R"({"history": null})", "invalid type: found null, expected a HistoryConfig object at line 1 column 16"},
      {R"({"vector": {"provider": 5}})", "invalid type: found integer 5, expected a string at line 1 column 25"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "max_tokens": -1}})",
       "invalid value: integer -1, expected an unsigned 32-bit integer at line 1 column 71"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "max_tokens": 4294967296}})",
       "invalid value: integer 4294967296, expected an unsigned 32-bit integer at line 1 column 79"},
      {R"({"vector": {"dims": 1.5}})", "invalid type: found number 1.5, expected an unsigned 64-bit integer at line 1 column 23"},
      {R"({"vector": {"dims": 1e3}})", "invalid type: found number 1e3, expected an unsigned 64-bit integer at line 1 column 23"},
      {R"({"vector": {"dims": 18446744073709551616}})",
       "invalid value: integer 18446744073709551616, expected an unsigned 64-bit integer at line 1 column 40"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": "hot"}})",
       "invalid type: found string \"hot\", expected a number at line 1 column 75"},
      {R"({"custom_update_memory_prompt": 3})", "invalid type: found integer 3, expected a string at line 1 column 33"},
      {"[]", "invalid type: found an array, expected a MemoryEngineConfig object at line 1 column 0"},
      {"null", "invalid type: found null, expected a MemoryEngineConfig object at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 2"},
      {"", "unexpected end of input while reading a value at line 1 column 0"},
      {"{", "unexpected end of input inside an object at line 1 column 1"},
      {"{\n\"unknown\": [1, 2,]}", "expected a JSON value at line 2 column 17"},
      {R"({"vector": {"provider": "flat",}})", "expected a member name at line 1 column 31"},
      // Values that would only fail later, or reach the wire unsafely.
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": 3.5e38}})",
       "invalid value: number 3.5e38, expected a 32-bit float at line 1 column 76"},
      {R"({"llm": {"base_url": "u", "api_key": "k\r\nX-Injected: yes", "model": "m"}})",
       "invalid value: `api_key` holds a control character at line 1 column 59"},
      {R"({"embedding": {"base_url": "http://h\u0000.evil/v1", "api_key": "", "model": "m"}})",
       "invalid value: `base_url` holds a control character at line 1 column 51"},
      {R"({"graph": {"llm": {"base_url": "u", "api_key": "", "model": "m\t"}}})",
       "invalid value: `model` holds a control character at line 1 column 65"},
      {R"({"reranker": {"provider": "cohere", "api_key": "\n"}})",
       "invalid value: `api_key` holds a control character at line 1 column 51"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "timeout_s": 0}})",
       "invalid value: `timeout_s` must be a positive number at line 1 column 69"},
      {R"({"reranker": {"provider": "cohere", "timeout_s": -1.5}})",
       "invalid value: `timeout_s` must be a positive number at line 1 column 53"},
      {R"({"search": {"mode": "fuzzy"}})",
       "invalid value: unknown search mode `fuzzy`, expected `vector`, `keyword` or `hybrid` at line 1 column 27"},
      {R"({"embedding": {"base_url": "u", "api_key": "", "model": "m", "query": {"fields": []}}})",
       "invalid type: `fields` must be an object at line 1 column 83"},
      {R"({"embedding": {"base_url": "u", "api_key": "", "model": "m", "document": {"fields": {"input": "x"}}}})",
       "invalid value: `fields` may not set \"input\" or \"model\" at line 1 column 98"},
      {R"({"embedding": {"base_url": "u", "api_key": "", "model": "m", "query": {"model": "q\n"}}})",
       "invalid value: `model` holds a control character at line 1 column 85"},
  };
  // Every case must fail with ErrorKind::Json, and the payload must match in full, so any change
  // to wording or position breaks the test. The text is streamed into each assertion to show which
  // case failed.
  for (const auto& c : cases) {
    auto config = read_memory_engine_config(c.json);
    ASSERT_FALSE(config.has_value()) << c.json;
    EXPECT_EQ(config.error().kind(), ErrorKind::Json) << c.json;
    EXPECT_EQ(config.error().payload(), c.message) << c.json;
  }
}

// An empty object must produce the same values as a default-constructed record. It checks the
// initializers from the header through the reader, and every optional section stays absent.
TEST(ConfigTest, EmptyObjectIsTheDefaultConfiguration) {
  auto config = read_memory_engine_config("{}");
  ASSERT_TRUE(config.has_value()) << config.error().payload();
  EXPECT_EQ(config->llm.provider, "openai");
  EXPECT_EQ(config->llm.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(config->llm.api_key, "");
  EXPECT_EQ(config->llm.model, "gpt-4.1-nano");
  EXPECT_EQ(config->llm.temperature, 0.0f);
  EXPECT_EQ(config->llm.max_tokens, 1000u);
  EXPECT_EQ(config->embedding.provider, "openai");
  EXPECT_EQ(config->embedding.model, "text-embedding-3-small");
  EXPECT_EQ(config->embedding.dims, 1536u);
  EXPECT_FALSE(config->embedding.cache_dir.has_value());
  EXPECT_EQ(config->vector.provider, "flat");
  EXPECT_EQ(config->vector.collection_name, "kova_memories");
  EXPECT_EQ(config->vector.dims, 1536u);
  EXPECT_FALSE(config->vector.upstash_url.has_value());
  EXPECT_EQ(config->history.db_path, "kova_history.db");
  EXPECT_FALSE(config->reranker.has_value());
  EXPECT_FALSE(config->graph.has_value());
  EXPECT_FALSE(config->telemetry.has_value());
  EXPECT_FALSE(config->custom_fact_extraction_prompt.has_value());
  EXPECT_FALSE(config->custom_update_memory_prompt.has_value());
}

// A given section needs only its required keys. Other members keep their initializers, provider
// stays "openai", base_url is kept with its trailing slash, and a dims of 0 is taken as it is.
TEST(ConfigTest, GivenSectionTakesPerKeyDefaults) {
  auto config = read_memory_engine_config(
      R"({"llm": {"base_url": "http://h/v1/", "api_key": "", "model": "m"},
          "embedding": {"base_url": "http://e", "api_key": "k", "model": "e", "dims": 0}})");
  ASSERT_TRUE(config.has_value()) << config.error().payload();
  EXPECT_EQ(config->llm.provider, "openai");
  EXPECT_EQ(config->llm.base_url, "http://h/v1/");
  EXPECT_EQ(config->llm.model, "m");
  EXPECT_EQ(config->llm.temperature, 0.0f);
  EXPECT_EQ(config->llm.max_tokens, 1000u);
  EXPECT_EQ(config->embedding.api_key, "k");
  EXPECT_EQ(config->embedding.dims, 0u);
}

// These are the upper edges that still fit: 4294967295 for u32 and 18446744073709551615 for u64.
// The integer 1 is taken for a float, and 0 is accepted for top_k_multiplier.
TEST(ConfigTest, NumbersAreReadAtTheirWidths) {
  auto config = read_memory_engine_config(
      R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": 1, "max_tokens": 4294967295},
          "vector": {"dims": 18446744073709551615},
          "reranker": {"provider": "cohere", "top_k_multiplier": 0}})");
  ASSERT_TRUE(config.has_value()) << config.error().payload();
  EXPECT_EQ(config->llm.temperature, 1.0f);
  EXPECT_EQ(config->llm.max_tokens, 4294967295u);
  EXPECT_EQ(config->vector.dims, 18446744073709551615u);
  EXPECT_EQ(config->reranker->top_k_multiplier, 0u);

  // 0.1 is not exact in a float, so it is stored as the nearest float, 0.1f, and compares equal to
  // that literal.
  auto narrowed = read_memory_engine_config(
      R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": 0.1}})");
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_EQ(narrowed->llm.temperature, 0.1f);
}

// Both texts must give the same record, so an explicit null and a left-out key are
// indistinguishable afterwards.
TEST(ConfigTest, NullAndLeftOutOptionalSectionsAreAbsent) {
  for (const char* json : {R"({"reranker": null, "graph": null, "telemetry": null})", "{}"}) {
    auto config = read_memory_engine_config(json);
    ASSERT_TRUE(config.has_value()) << json;
    EXPECT_FALSE(config->reranker.has_value()) << json;
    EXPECT_FALSE(config->graph.has_value()) << json;
    EXPECT_FALSE(config->telemetry.has_value()) << json;
  }
}

// An empty "telemetry" object still makes the section present, with its defaults. A null inner
// member, such as the reranker model or the graph llm, stays absent, and a present reranker keeps
// top_k_multiplier at 3.
TEST(ConfigTest, OptionalSectionsAndTextsAreRead) {
  auto config = read_memory_engine_config(R"({
      "vector": {"provider": "upstash"},
      "history": {"db_path": ":memory:"},
      "reranker": {"provider": "llm", "model": null, "base_url": "http://r"},
      "graph": {"neo4j_url": "bolt://x", "llm": null},
      "telemetry": {},
      "custom_fact_extraction_prompt": "facts please",
      "custom_update_memory_prompt": null})");
  ASSERT_TRUE(config.has_value()) << config.error().payload();
  EXPECT_EQ(config->vector.provider, "upstash");
  EXPECT_FALSE(config->vector.upstash_url.has_value());
  EXPECT_EQ(config->history.db_path, ":memory:");
  EXPECT_EQ(config->reranker->provider, "llm");
  EXPECT_FALSE(config->reranker->model.has_value());
  EXPECT_EQ(config->reranker->base_url, "http://r");
  EXPECT_EQ(config->reranker->top_k_multiplier, 3u);
  EXPECT_EQ(config->graph->provider, "flat");
  EXPECT_EQ(config->graph->neo4j_url, "bolt://x");
  EXPECT_FALSE(config->graph->llm.has_value());
  EXPECT_EQ(config->telemetry->service_name, "kova");
  EXPECT_EQ(config->custom_fact_extraction_prompt, "facts please");
  EXPECT_FALSE(config->custom_update_memory_prompt.has_value());
}

// Unknown keys are skipped, with whole nested values, inside the top level, inside llm, inside
// vector and inside the graph's llm. A known name such as "llm" nested in an unknown value is not
// read as a section.
TEST(ConfigTest, UnknownKeysAreSkippedAtEveryLevel) {
  auto config = read_memory_engine_config(R"({
      "extra": {"deep": [1, {"x": null}], "llm": 5},
      "llm": {"base_url": "u", "api_key": "", "model": "m", "seed": 7},
      "vector": {"index_kind": "hnsw"},
      "graph": {"llm": {"base_url": "g", "api_key": "", "model": "gm", "top_p": 0.5}, "more": true}})");
  ASSERT_TRUE(config.has_value()) << config.error().payload();
  EXPECT_EQ(config->llm.model, "m");
  EXPECT_EQ(config->vector.provider, "flat");
  EXPECT_EQ(config->graph->llm->model, "gm");

  // `{"llm": null}` here sits inside the unknown key "c". It is skipped, so the text succeeds even
  // though a top-level llm null fails.
  auto only_unknown = read_memory_engine_config(R"({"a": 1, "b": [], "c": {"llm": null}})");
  ASSERT_TRUE(only_unknown.has_value());
  EXPECT_EQ(only_unknown->llm.model, "gpt-4.1-nano");
}

// Provider names keep their case. Empty base_url, api_key and model pass, because a required key
// needs only to be present.
TEST(ConfigTest, ProviderNamesAreNotCheckedWhileReading) {
  auto config = read_memory_engine_config(
      R"({"llm": {"provider": "OpenAI", "base_url": "", "api_key": "", "model": ""}})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->llm.provider, "OpenAI");
}

TEST(ConfigTest, StringEscapesAreDecoded) {
  auto config = read_memory_engine_config(
      R"({"custom_fact_extraction_prompt": "a\"b\\c\/\n\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(config.has_value()) << config.error().payload();
  EXPECT_EQ(*config->custom_fact_extraction_prompt, "a\"b\\c/\n\u00e9\U0001F600");

  // A high surrogate with no low half after it fails. Only the word "surrogate" is checked, not
  // the full message.
  auto lone = read_memory_engine_config(R"({"custom_fact_extraction_prompt": "\ud83d"})");
  ASSERT_FALSE(lone.has_value());
  EXPECT_NE(lone.error().payload().find("surrogate"), std::string::npos);
}

// The telemetry reader alone also uses initializers for missing keys. An empty otlp_endpoint is
// kept as empty rather than replaced by the default.
TEST(ConfigTest, TelemetryConfigDefaultsAndErrors) {
  auto defaults = read_telemetry_config("{}");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->otlp_endpoint, "http://localhost:4317");
  EXPECT_EQ(defaults->service_name, "kova");

  auto given = read_telemetry_config(R"({"otlp_endpoint": "", "service_name": "svc"})");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->otlp_endpoint, "");
  EXPECT_EQ(given->service_name, "svc");

  EXPECT_EQ(given->console, ConsoleOutput::Stdout);
  auto python = read_telemetry_config(R"({"console": "python"})");
  ASSERT_TRUE(python.has_value());
  EXPECT_EQ(python->console, ConsoleOutput::Python);

  // Each text must fail as Json: a top level that is not an object, a number for a string, a
  // console name outside the two accepted ones, and a null console.
  for (const char* bad : {"5", "\"x\"", "null", R"({"service_name": 1})", R"({"console": "stderr"})",
                          R"({"console": null})"}) {
    auto config = read_telemetry_config(bad);
    ASSERT_FALSE(config.has_value()) << bad;
    EXPECT_EQ(config.error().kind(), ErrorKind::Json);
  }
}

// Search and embedding roles are absent by default. A given role fills only the keys it names, and
// its other members keep their initializers.
TEST(ConfigTest, SearchModeAndEmbeddingRolesAreRead) {
  auto defaults = read_memory_engine_config("{}");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->search.has_value());
  EXPECT_FALSE(defaults->embedding.query.has_value());
  EXPECT_FALSE(defaults->embedding.document.has_value());

  auto config = read_memory_engine_config(R"({
    "search": {"mode": "hybrid", "rrf_k": 10},
    "embedding": {"base_url": "u", "api_key": "", "model": "m",
                  "document": {"prefix": "passage: "},
                  "query": {"model": "m-query", "fields": {"input_type": "query", "n": [1]}}}})");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  ASSERT_TRUE(config->search.has_value());
  EXPECT_EQ(config->search->mode, SearchMode::Hybrid);
  EXPECT_EQ(config->search->rrf_k, 10u);
  // candidates was not given, so it must equal the initializer in SearchConfig.
  EXPECT_EQ(config->search->candidates, SearchConfig{}.candidates);
  EXPECT_EQ(config->embedding.document->prefix, "passage: ");
  EXPECT_FALSE(config->embedding.document->model.has_value());
  EXPECT_EQ(config->embedding.document->fields, Json::object());
  EXPECT_EQ(config->embedding.query->prefix, "");
  EXPECT_EQ(config->embedding.query->model, "m-query");
  EXPECT_EQ(config->embedding.query->fields, (Json{{"input_type", "query"}, {"n", {1}}}));
  EXPECT_EQ(search_mode_named("vector"), SearchMode::Vector);
  // Every mode's name must read back to the same mode. The lookup is case-sensitive, so "Hybrid"
  // gives nullopt.
  for (SearchMode mode : {SearchMode::Vector, SearchMode::Keyword, SearchMode::Hybrid}) {
    EXPECT_EQ(search_mode_named(search_mode_name(mode)), mode);
  }
  EXPECT_EQ(search_mode_named("Hybrid"), std::nullopt);

  // Timeouts and retries are read for each section separately. A section that does not give them
  // keeps timeout_s absent and max_retries at 0.
  auto limits = read_memory_engine_config(R"({
    "llm": {"base_url": "u", "api_key": "", "model": "m", "timeout_s": 2.5, "max_retries": 3},
    "embedding": {"base_url": "u", "api_key": "", "model": "m", "timeout_s": 10},
    "reranker": {"provider": "cohere", "max_retries": 1}})");
  ASSERT_TRUE(limits.has_value()) << limits.error().display();
  EXPECT_EQ(limits->llm.timeout_s, 2.5f);
  EXPECT_EQ(limits->llm.max_retries, 3u);
  EXPECT_EQ(limits->embedding.timeout_s, 10.0f);
  EXPECT_EQ(limits->embedding.max_retries, 0u);
  EXPECT_FALSE(limits->reranker->timeout_s.has_value());
  EXPECT_EQ(limits->reranker->max_retries, 1u);
  EXPECT_FALSE(defaults->llm.timeout_s.has_value());
}

TEST(ConfigTest, DeepNestingIsRefused) {
  // 1000 brackets under an unknown key must still be refused. Skipping a value counts nesting the
  // same way as reading one, and the message contains "nesting too deep".
  std::string deep = R"({"x": )" + std::string(1000, '[') + std::string(1000, ']') + "}";
  auto config = read_memory_engine_config(deep);
  ASSERT_FALSE(config.has_value());
  EXPECT_NE(config.error().payload().find("nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace kova
