/*
 * Runs the update-decision step for an add. Retrieved hits are first deduplicated per memory, and
 * each survivor is labelled with a temporary index identifier. The survivors and the new facts are
 * then embedded in one prompt, which is sent to the LLM with a JSON response format. The reply is
 * read strictly: a record with a "memory" array of decisions. Parsing is retried once after code
 * fences are removed. The response is returned together with the IdMapping, so the caller can turn
 * the model's identifiers back into memory ids.
 */
#include "store/decisions.hpp"

#include <array>
#include <unordered_map>

#include "core/json_reader.hpp"
#include "store/prompts.hpp"
#include "trace/trace.hpp"

namespace kova::store {
namespace {

// This is the expected reply shape, inserted verbatim into the prompt so the model copies it.
constexpr std::string_view kResponseStructure = R"({
    "memory" : [
        {
            "id" : "<ID of the memory>",
            "text" : "<Content of the memory>",
            "event" : "<Operation: ADD, UPDATE, DELETE, or NONE>",
            "old_memory" : "<Old memory content, required only for UPDATE>"
        }
    ]
})";

// Reads one decision. "id", "text" and "event" are required. "old_memory" may be absent or null,
// and either way it stays empty.
ReadStatus read_decision(JsonReader& r, MemoryDecision& d) {
  // The event must be one of the names that parse_memory_action accepts. Any other string, such as
  // lowercase "add", fails the whole parse with the unknown-action message.
  auto read_event = [&d](JsonReader& re) -> ReadStatus {
    std::string name;
    if (auto status = re.read_string(name); !status) return status;
    auto action = parse_memory_action(name);
    if (!action) return re.fail(unknown_memory_action_message(name));
    d.event = *action;
    return {};
  };
  const std::array fields = {
      FieldReader{"id", true, [&d](JsonReader& rr) { return rr.read_string(d.id); }},
      FieldReader{"text", true, [&d](JsonReader& rr) { return rr.read_string(d.text); }},
      FieldReader{"event", true, read_event},
      FieldReader{"old_memory", false, [&d](JsonReader& rr) {
        return rr.read_optional(d.old_memory, [](JsonReader& rs, std::string& v) { return rs.read_string(v); });
      }}};
  return r.read_record("a memory decision object", fields);
}

// Requires a top-level "memory" array and appends each decision in reply order. A single bad
// element fails the entire response rather than being skipped.
ReadStatus read_response(JsonReader& reader, MemoryUpdateResponse& response) {
  const std::array fields = {FieldReader{"memory", true, [&response](JsonReader& r) {
    return r.read_array("an array of decisions", [&response](JsonReader& re) -> ReadStatus {
      MemoryDecision d;
      if (auto status = read_decision(re, d); !status) return status;
      response.memory.push_back(std::move(d));
      return {};
    });
  }}};
  return reader.read_record("an object with \"memory\"", fields);
}

}  // namespace

std::optional<Uuid> IdMapping::resolve(const std::string& temporary) const {
  auto it = map_.find(temporary);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// The `position` map holds, for each memory id, its index in `distinct`. The first hit fixes the
// output order, and only a strictly higher score replaces the kept text. For example, hits a 0.8,
// b 0.5, a 0.9, a 0.7 give [(a, "a at 0.9"), (b, "b")].
std::vector<std::pair<Uuid, std::string>> deduplicate_memories(std::vector<RetrievedMemory> retrieved) {
  std::vector<RetrievedMemory> distinct;
  std::unordered_map<Uuid, std::size_t> position;
  for (auto& r : retrieved) {
    auto [it, inserted] = position.emplace(r.id, distinct.size());
    if (inserted) {
      distinct.push_back(std::move(r));
    } else if (r.score > distinct[it->second].score) {
      distinct[it->second] = std::move(r);
    }
  }
  // Scores are dropped here; only the id and text reach the prompt.
  std::vector<std::pair<Uuid, std::string>> out;
  out.reserve(distinct.size());
  for (auto& d : distinct) out.emplace_back(d.id, std::move(d.text));
  return out;
}

std::pair<Json, IdMapping> build_existing_memory_dict(const std::vector<std::pair<Uuid, std::string>>& memories) {
  Json array = Json::array();
  IdMapping mapping;
  // The temporary identifier is the position as a decimal string, so the third memory is "2".
  // Identifiers are therefore unique within one add.
  for (std::size_t i = 0; i < memories.size(); ++i) {
    std::string temporary = std::to_string(i);
    mapping.insert(temporary, memories[i].first);
    array.push_back(Json{{"id", temporary}, {"text", memories[i].second}});
  }
  return {std::move(array), std::move(mapping)};
}

std::string build_update_memory_prompt(const std::optional<std::string>& custom_prompt,
                                       std::string_view existing_json, std::string_view facts_json) {
  // A custom prompt replaces only the built-in instructions; every fixed section below is still
  // appended after it.
  std::string prompt = custom_prompt ? *custom_prompt : std::string(kUpdateMemoryPrompt);
  prompt += "\n\n";
  // An empty array dumps as exactly "[]", so no retrieved memories selects the "empty" wording
  // instead of an empty code block.
  if (existing_json == "[]") {
    prompt += "Current memory is empty.";
  } else {
    prompt += "Below is the current content of my memory:\n\n```\n";
    prompt += existing_json;
    prompt += "\n```";
  }
  prompt +=
      "\n\nThe new retrieved facts are mentioned in the triple backticks. You have to analyze the new retrieved "
      "facts and determine whether these facts should be added, updated, or deleted in the memory.";
  prompt += "\n\n```\n";
  prompt += facts_json;
  prompt += "\n```";
  prompt += "\n\nYou must return your response in the following JSON structure only:\n\n";
  prompt += kResponseStructure;
  prompt +=
      "\n\nFollow the instructions mentioned below:\n"
      "- Do not return anything from the examples provided above.\n"
      "- If the current memory is empty, then you have to add the new retrieved facts to the memory.\n"
      "- You should return the updated memory in only JSON format as shown above.\n"
      "- If there is an addition, generate a new key and add the new memory corresponding to it.\n"
      "- If there is a deletion, the memory key-value pair should be removed from the memory.\n"
      "- If there is an update, the ID key should remain the same and only the value needs to be updated.";
  prompt += "\n\nDo not return anything except the JSON format.";
  return prompt;
}

// The first attempt reads the reply as is, and the second reads it after fence removal. Only the
// second attempt's error is reported, followed by the full raw reply.
Result<MemoryUpdateResponse> parse_memory_update_response(std::string_view reply) {
  if (auto direct = read_json_document<MemoryUpdateResponse>(reply, read_response)) return std::move(*direct);
  auto cleaned = read_json_document<MemoryUpdateResponse>(strip_code_fences(reply), read_response);
  if (cleaned) return std::move(*cleaned);
  return fail(ErrorKind::Serialization,
              "Failed to parse memory update response: " + cleaned.error() + "\nRaw: " + std::string(reply));
}

asio::awaitable<Result<std::pair<MemoryUpdateResponse, IdMapping>>> decide_memory_updates(
    providers::LlmClient& llm, const std::vector<std::string>& facts, std::vector<RetrievedMemory> retrieved,
    const std::optional<std::string>& custom_prompt) {
  auto [existing, mapping] = build_existing_memory_dict(deduplicate_memories(std::move(retrieved)));
  // The dump uses a two-space indent and no ASCII escaping. Invalid UTF-8 in stored text is
  // replaced rather than thrown on, so one bad memory cannot abort the request.
  std::string existing_json = existing.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string facts_json = to_compact_json(Json(facts));
  std::vector<providers::LlmMessage> request = {
      providers::LlmMessage::user(build_update_memory_prompt(custom_prompt, existing_json, facts_json))};
  // The request is a single user message with no system message, and asks for JSON output.
  auto reply = co_await llm.chat_completion(request, providers::ResponseFormat::json());
  if (!reply) co_return std::unexpected(reply.error());
  KOVA_DEBUG("kova_store::pipeline", "memory update response", {"raw_response", reply->content});
  auto response = parse_memory_update_response(reply->content);
  if (!response) co_return std::unexpected(response.error());
  co_return std::make_pair(std::move(*response), std::move(mapping));
}

}  // namespace kova::store
