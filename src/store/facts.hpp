// Fact extraction: the LLM turns a conversation into short facts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/records.hpp"
#include "providers/llm.hpp"

namespace kova::store {

// True when `agent_id` is given and some message has the role "assistant".
bool should_use_agent_extraction(const std::optional<std::string>& agent_id, const std::vector<ChatMessage>& messages);

// "role: content" per message, joined by line feeds.
std::string build_transcript(const std::vector<ChatMessage>& messages);

// The system message: the custom prompt, else the agent or the user prompt,
// then a line feed and "Today's date is YYYY-MM-DD.".
std::string build_fact_system_prompt(const std::optional<std::string>& custom_prompt, bool agent,
                                     std::string_view date);

// {"facts": [strings]} after fence removal; a Serialization error
// "JSON parse error: ...\nRaw: <reply>" otherwise.
Result<std::vector<Fact>> parse_fact_response(std::string_view reply);

asio::awaitable<Result<std::vector<Fact>>> extract_facts(providers::LlmClient& llm,
                                                         const std::vector<ChatMessage>& messages,
                                                         const std::optional<std::string>& agent_id,
                                                         const std::optional<std::string>& custom_prompt);

}  // namespace kova::store
