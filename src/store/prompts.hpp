// The built-in prompts of the memory pipeline.
#pragma once

#include <string_view>

namespace kova::store {

// Fact extraction about the user, and about the assistant. Each ends with a
// line feed.
extern const std::string_view kUserFactPrompt;
extern const std::string_view kAgentFactPrompt;

// The base instructions of the update-decision prompt (four guidelines with
// one worked example each); it ends with the last example's closing brace.
extern const std::string_view kUpdateMemoryPrompt;

}  // namespace kova::store
