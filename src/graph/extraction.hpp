// Graph extraction: three LLM steps that turn text into entities, the
// relations between them, and the stored relations the text contradicts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "graph/graph_store.hpp"
#include "providers/llm.hpp"

namespace kova::graph {

// Each step sends [system prompt, user message] with the JSON response
// format, logs the raw reply at DEBUG, and parses it; an unparsable reply is
// a GraphStore error "JSON parse error: ...\nRaw: <reply>". Names come back
// exactly as the model wrote them.
asio::awaitable<Result<std::vector<Entity>>> extract_entities(providers::LlmClient& llm, const std::string& text,
                                                              const std::optional<std::string>& custom_prompt);
asio::awaitable<Result<std::vector<Relation>>> extract_relations(providers::LlmClient& llm, const std::string& text,
                                                                 const std::vector<Entity>& entities,
                                                                 const std::optional<std::string>& custom_prompt);
asio::awaitable<Result<std::vector<RelationTriple>>> extract_deletions(
    providers::LlmClient& llm, const std::vector<GraphSearchResult>& existing, const std::string& text);

// The reply parsers, exposed for tests.
Result<std::vector<Entity>> parse_entities(std::string_view reply);
Result<std::vector<Relation>> parse_relations(std::string_view reply);
Result<std::vector<RelationTriple>> parse_deletions(std::string_view reply);

// The built-in prompts.
extern const std::string_view kEntityPrompt;
extern const std::string_view kRelationPrompt;
extern const std::string_view kDeletionPrompt;

}  // namespace kova::graph
