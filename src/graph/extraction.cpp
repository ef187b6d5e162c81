/*
 * Uses a chat model to turn text into knowledge-graph edits. It finds entities, then relations
 * between them, then existing relations that new text contradicts. Each step builds a user
 * message, sends it through ask with a system prompt and a JSON response format, logs the raw
 * reply at debug level, and parses it with parse_list under the step's key. Entity and relation
 * steps can take a caller's prompt; deletions always use the built-in one. The parse_* functions
 * are public, so a reply can also be parsed without a model call.
 */
#include "graph/extraction.hpp"

#include <array>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "trace/trace.hpp"

namespace kova::graph {

// Its example outputs show the {"entities": [...]} shape with "entity" and "entity_type" that
// parse_entities reads.
const std::string_view kEntityPrompt =
    "You are an information extraction system that extracts entities from text.\n"
    "\n"
    "Given a conversation or text, extract all meaningful entities (people, places, organizations, concepts, "
    "activities, etc.).\n"
    "\n"
    "Whenever the user refers to themselves (I, me, my, myself), use \"USER\" as the entity name with "
    "entity_type \"Person\".\n"
    "\n"
    "Return your response as JSON with the following structure:\n"
    "{\"entities\": [{\"entity\": \"<entity name>\", \"entity_type\": \"<category>\"}]}\n"
    "\n"
    "Categories to use: Person, Organization, Location, Activity, Concept, Product, Event, Date, Other\n"
    "\n"
    "Examples:\n"
    "Input: I love playing tennis with Alice every Saturday.\n"
    "Output: {\"entities\": [{\"entity\": \"USER\", \"entity_type\": \"Person\"}, {\"entity\": \"Alice\", "
    "\"entity_type\": \"Person\"}, {\"entity\": \"tennis\", \"entity_type\": \"Activity\"}, {\"entity\": "
    "\"Saturday\", \"entity_type\": \"Date\"}]}\n"
    "Input: Hi, I work at Google as a software engineer.\n"
    "Output: {\"entities\": [{\"entity\": \"USER\", \"entity_type\": \"Person\"}, {\"entity\": \"Google\", "
    "\"entity_type\": \"Organization\"}, {\"entity\": \"software engineer\", \"entity_type\": \"Concept\"}]}\n"
    "Input: Hello there!\n"
    "Output: {\"entities\": []}\n"
    "\n"
    "Return ONLY the JSON. No explanation.";

// The examples use the same "Entities: ...\nText: ..." user message that extract_relations builds,
// and the relation keys that parse_relations reads.
const std::string_view kRelationPrompt =
    "You are a relationship extraction system.\n"
    "\n"
    "Given a text and a list of entities, extract all meaningful relationships between pairs of entities.\n"
    "\n"
    "Return your response as JSON with the following structure:\n"
    "{\"relations\": [{\"source\": \"<source entity>\", \"relationship\": \"<relationship type>\", "
    "\"destination\": \"<destination entity>\"}]}\n"
    "\n"
    "Use concise snake_case for relationship types, such as works_at, loves_playing, lives_in or is_friend_of.\n"
    "\n"
    "Examples:\n"
    "Entities: USER, Alice, tennis, Saturday\n"
    "Text: I love playing tennis with Alice every Saturday.\n"
    "Output: {\"relations\": [{\"source\": \"USER\", \"relationship\": \"loves_playing\", \"destination\": "
    "\"tennis\"}, {\"source\": \"USER\", \"relationship\": \"plays_with\", \"destination\": \"Alice\"}, "
    "{\"source\": \"USER\", \"relationship\": \"plays_on\", \"destination\": \"Saturday\"}]}\n"
    "Entities: USER, Google, software engineer\n"
    "Text: Hi, I work at Google as a software engineer.\n"
    "Output: {\"relations\": [{\"source\": \"USER\", \"relationship\": \"works_at\", \"destination\": "
    "\"Google\"}, {\"source\": \"USER\", \"relationship\": \"is_a\", \"destination\": \"software engineer\"}]}\n"
    "\n"
    "Return ONLY the JSON. No explanation.";

// The "source -- relationship -- destination" line format matches the list extract_deletions
// builds, and the "deletions" key is what parse_deletions reads.
const std::string_view kDeletionPrompt =
    "You are a graph memory manager specializing in identifying outdated or contradictory relationships within "
    "a knowledge graph.\n"
    "\n"
    "Your task is to analyze existing relationships and determine which ones should be deleted based on new "
    "information.\n"
    "\n"
    "Input:\n"
    "1. Existing Graph Memories: A list of current relationships, each in the format source -- relationship -- "
    "destination.\n"
    "2. New Information: Fresh text to be integrated into the graph.\n"
    "\n"
    "Guidelines:\n"
    "1. Delete a relationship ONLY if it meets at least one of these conditions:\n"
    "   - Outdated/Inaccurate: The new information is more recent or accurate.\n"
    "   - Contradictory: The new information conflicts with or negates the existing relationship.\n"
    "2. DO NOT delete if there is a possibility of the same type of relationship but with different "
    "destination nodes.\n"
    "   For example, given the existing relationship alice -- loves_to_eat -- pizza and the new information "
    "\"Alice also loves to eat burger\", delete nothing: both can be true at once.\n"
    "3. Thoroughly examine each existing relationship against the new information.\n"
    "4. Prioritize recency when timestamps are available.\n"
    "5. Only delete relationships that are genuinely contradicted by the new information.\n"
    "\n"
    "Return your response as JSON:\n"
    "{\"deletions\": [{\"source\": \"<source>\", \"relationship\": \"<relationship>\", \"destination\": "
    "\"<destination>\"}]}\n"
    "\n"
    "If nothing should be deleted, return:\n"
    "{\"deletions\": []}\n"
    "\n"
    "Return ONLY the JSON. No explanation.";

namespace {

// {"<key>": [element, ...]}: a missing key is an empty list.
template <class T, class ReadElement>
Result<std::vector<T>> parse_list(std::string_view reply, std::string_view key, ReadElement read_element) {
  // Appends into out through the reader, and the whole reply goes to read_llm_reply, which tags
  // any failure with ErrorKind::GraphStore.
  auto read = [&](JsonReader& reader, std::vector<T>& out) -> ReadStatus {
    const std::array fields = {FieldReader{key, false, [&](JsonReader& r) {
      return r.read_array("an array", [&](JsonReader& re) -> ReadStatus {
        // Each element is read into a fresh T and pushed only if its reader succeeds; the first
        // bad element ends the parse with that status.
        T element;
        if (auto status = read_element(re, element); !status) return status;
        out.push_back(std::move(element));
        return {};
      });
    }}};
    return reader.read_record("an object", fields);
  };
  return read_llm_reply<std::vector<T>>(reply, ErrorKind::GraphStore, read);
}

// All three fields are passed true, unlike the list key in parse_list; relation and deletion
// replies share this reader.
ReadStatus read_triple(JsonReader& r, RelationTriple& t) {
  const std::array fields = {
      FieldReader{"source", true, [&t](JsonReader& rr) { return rr.read_string(t.source); }},
      FieldReader{"relationship", true, [&t](JsonReader& rr) { return rr.read_string(t.relationship); }},
      FieldReader{"destination", true, [&t](JsonReader& rr) { return rr.read_string(t.destination); }}};
  return r.read_record("a relation object", fields);
}

// One step: [system, user] with the JSON response format; the raw reply is
// logged before it is parsed.
asio::awaitable<Result<std::string>> ask(providers::LlmClient& llm, std::string system, std::string user) {
  // The system prompt goes first and the text second, and ResponseFormat::json asks the provider
  // for a JSON reply.
  std::vector<providers::LlmMessage> messages = {providers::LlmMessage::system(std::move(system)),
                                                 providers::LlmMessage::user(std::move(user))};
  auto reply = co_await llm.chat_completion(messages, providers::ResponseFormat::json());
  // A provider error passes through unchanged; on success only the reply's content is kept.
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(reply->content);
}

}  // namespace

Result<std::vector<Entity>> parse_entities(std::string_view reply) {
  return parse_list<Entity>(reply, "entities", [](JsonReader& r, Entity& e) {
    const std::array fields = {
        FieldReader{"entity", true, [&e](JsonReader& rr) { return rr.read_string(e.name); }},
        FieldReader{"entity_type", true, [&e](JsonReader& rr) { return rr.read_string(e.entity_type); }}};
    return r.read_record("an entity object", fields);
  });
}

Result<std::vector<Relation>> parse_relations(std::string_view reply) {
  return parse_list<Relation>(reply, "relations", [](JsonReader& r, Relation& relation) {
    // Reads a shared triple and moves its fields into the Relation. On failure the fields are
    // moved anyway, but parse_list then drops the element.
    RelationTriple t;
    auto status = read_triple(r, t);
    relation.source = std::move(t.source);
    relation.relationship = std::move(t.relationship);
    relation.destination = std::move(t.destination);
    return status;
  });
}

Result<std::vector<RelationTriple>> parse_deletions(std::string_view reply) {
  // read_triple already has the element-reader signature, so it is passed directly.
  return parse_list<RelationTriple>(reply, "deletions", read_triple);
}

asio::awaitable<Result<std::vector<Entity>>> extract_entities(providers::LlmClient& llm, const std::string& text,
                                                              const std::optional<std::string>& custom_prompt) {
  // A caller's prompt replaces the default entirely, and the text goes unchanged as the user
  // message.
  auto reply = co_await ask(llm, custom_prompt.value_or(std::string(kEntityPrompt)), text);
  if (!reply) co_return std::unexpected(reply.error());
  // Logging before parsing keeps the raw reply visible even when it fails to parse.
  KOVA_DEBUG("kova_graph::extraction", "entity extraction response",
             {"raw", *reply});
  co_return parse_entities(*reply);
}

asio::awaitable<Result<std::vector<Relation>>> extract_relations(providers::LlmClient& llm, const std::string& text,
                                                                 const std::vector<Entity>& entities,
                                                                 const std::optional<std::string>& custom_prompt) {
  std::string user = "Entities: ";
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (i) user += ", ";
    user += entities[i].name;
  }
  user += "\nText: " + text;
  auto reply = co_await ask(llm, custom_prompt.value_or(std::string(kRelationPrompt)), std::move(user));
  if (!reply) co_return std::unexpected(reply.error());
  KOVA_DEBUG("kova_graph::extraction", "relation extraction response",
             {"raw", *reply});
  co_return parse_relations(*reply);
}

asio::awaitable<Result<std::vector<RelationTriple>>> extract_deletions(
    providers::LlmClient& llm, const std::vector<GraphSearchResult>& existing, const std::string& text) {
  // One line per existing relation; with none, the heading is followed by three newlines before
  // "New Information:".
  std::string user = "Here are the existing memories:\n";
  for (std::size_t i = 0; i < existing.size(); ++i) {
    if (i) user += "\n";
    user += existing[i].source + " -- " + existing[i].relationship + " -- " + existing[i].destination;
  }
  user += "\n\nNew Information:\n" + text;
  auto reply = co_await ask(llm, std::string(kDeletionPrompt), std::move(user));
  if (!reply) co_return std::unexpected(reply.error());
  KOVA_DEBUG("kova_graph::extraction", "deletion extraction response",
             {"raw", *reply});
  co_return parse_deletions(*reply);
}

}  // namespace kova::graph
