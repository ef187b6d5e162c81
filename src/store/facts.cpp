/*
 * Extracts facts from a conversation through the LLM. A system prompt is built from either the
 * agent or the user instructions, with the current UTC date appended. The transcript is sent as
 * the user message, and the JSON reply must be a record whose "facts" array holds only strings.
 * Each string becomes one Fact.
 */
#include "store/facts.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/timestamp.hpp"
#include "store/prompts.hpp"
#include "trace/trace.hpp"

namespace kova::store {

// Agent extraction needs both an agent id and at least one assistant message. For example, an
// agent id with only user messages still gets the user prompt.
bool should_use_agent_extraction(const std::optional<std::string>& agent_id,
                                 const std::vector<ChatMessage>& messages) {
  return agent_id.has_value() &&
         std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.role == "assistant"; });
}

// Writes one "role: content" line per message, joined by newlines with no trailing newline. For
// example, user "hi" and assistant "yo" become "user: hi\nassistant: yo". System messages are not
// filtered here.
std::string build_transcript(const std::vector<ChatMessage>& messages) {
  std::string transcript;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) transcript += "\n";
    transcript += messages[i].role + ": " + messages[i].content;
  }
  return transcript;
}

// A custom prompt replaces whichever built-in prompt was chosen, but the date sentence is always
// appended to it.
std::string build_fact_system_prompt(const std::optional<std::string>& custom_prompt, bool agent,
                                     std::string_view date) {
  std::string prompt = custom_prompt ? *custom_prompt : std::string(agent ? kAgentFactPrompt : kUserFactPrompt);
  prompt += "\nToday's date is ";
  prompt += date;
  prompt += ".";
  return prompt;
}

// Every array element must be a string, or the whole reply fails. Reply-level failures take the
// Serialization kind through read_llm_reply.
Result<std::vector<Fact>> parse_fact_response(std::string_view reply) {
  auto read = [](JsonReader& reader, std::vector<Fact>& facts) -> ReadStatus {
    const std::array fields = {FieldReader{"facts", true, [&facts](JsonReader& r) {
      return r.read_array("an array of strings", [&facts](JsonReader& re) -> ReadStatus {
        Fact fact;
        if (auto status = re.read_string(fact.text); !status) return status;
        facts.push_back(std::move(fact));
        return {};
      });
    }}};
    return reader.read_record("an object with \"facts\"", fields);
  };
  return read_llm_reply<std::vector<Fact>>(reply, ErrorKind::Serialization, read);
}

asio::awaitable<Result<std::vector<Fact>>> extract_facts(providers::LlmClient& llm,
                                                         const std::vector<ChatMessage>& messages,
                                                         const std::optional<std::string>& agent_id,
                                                         const std::optional<std::string>& custom_prompt) {
  // The date is read at call time, so the same messages can produce different prompts on different
  // days.
  std::vector<providers::LlmMessage> request = {
      providers::LlmMessage::system(
          build_fact_system_prompt(custom_prompt, should_use_agent_extraction(agent_id, messages), utc_date())),
      providers::LlmMessage::user("Input:\n" + build_transcript(messages))};
  auto reply = co_await llm.chat_completion(request, providers::ResponseFormat::json());
  if (!reply) co_return std::unexpected(reply.error());
  KOVA_DEBUG("kova_store::pipeline", "fact extraction response", {"raw_response", reply->content});
  co_return parse_fact_response(reply->content);
}

}  // namespace kova::store
