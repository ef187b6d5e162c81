/*
 * Implements the vector index on a remote vector service over HTTP. Every call except reset goes
 * through post, which adds the bearer token, checks the status and unwraps the reply's `result`
 * member. Memory filters become filter-language text through filter_text, which refuses any value
 * it cannot quote instead of sending it. Search results are checked again against the requested
 * scope. update reads with get and then writes with upsert; list pages through the whole store by
 * cursor and filters locally; keyword and hybrid search always fail.
 */
#include "vector/upstash_index.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "trace/trace.hpp"
#include "vector/filter.hpp"

namespace kova::vector {
namespace upstash {
namespace {

KovaError unsafe(std::string_view field, std::string_view why) {
  return KovaError(ErrorKind::VectorStore, fmt::format("cannot filter on {}: {}", field, why));
}

// Strings go between single quotes as they stand; one holding a single quote
// goes between double quotes. The service knows no escape, so a text that
// holds both, or a backslash, has no safe form.
Result<std::string> quote(std::string_view text, std::string_view field) {
  // A value with a single quote alone goes in double quotes: it's becomes "it's". A value with a
  // double quote alone stays in single quotes. A value such as say "it's" holds both and is
  // refused.
  bool single = text.find('\'') != std::string_view::npos;
  bool both = single && text.find('"') != std::string_view::npos;
  if (both || text.find('\\') != std::string_view::npos) {
    return std::unexpected(unsafe(field, "its value holds both quote characters or a backslash"));
  }
  char q = single ? '"' : '\'';
  return fmt::format("{}{}{}", q, text, q);
}

Result<std::string> format_value(const Json& value, std::string_view field) {
  if (value.is_string()) return quote(value.get_ref<const std::string&>(), field);
  if (value.is_array() || value.is_object()) return std::unexpected(unsafe(field, "the value is not a scalar"));
  // Non-string scalars are written as compact JSON, for example 3.5, true or null.
  return to_compact_json(value);  // booleans, numbers, null
}

bool safe_name(std::string_view name) {
  // Only ASCII letters, digits and underscore pass. The name is pasted unquoted after "metadata.",
  // so a dot, space or quote makes it fail. An empty name fails too.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Members in ascending name order, as the filter language takes them.
std::map<std::string, const Json*> sorted_members(const Json& object) {
  // Keys are copied into the map, but the values are pointers into `object`, so `object` must
  // outlive the result.
  std::map<std::string, const Json*> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace(it.key(), &*it);
  return out;
}

// Declared ahead of its definition because all_of and condition call each other for nested AND, OR
// and NOT.
Result<std::optional<std::string>> condition(const std::string& name, const Json& value);

// The clauses of one object's members joined with " AND "; nothing when none yields text.
Result<std::optional<std::string>> all_of(const Json& object) {
  std::vector<std::string> clauses;
  for (const auto& [name, value] : sorted_members(object)) {
    auto text = condition(name, *value);
    // An error returns at once. A member that yields no clause is skipped: {"a":1,"b":null} gives
    // "metadata.a = 1".
    if (!text) return text;
    if (*text) clauses.push_back(std::move(**text));
  }
  if (clauses.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(clauses, " AND "));
}

Result<std::optional<std::string>> operator_text(const std::string& field, const std::string& op, const Json& operand) {
  // As an example, {"gt":3} on the field metadata.score becomes "metadata.score > 3".
  static const std::map<std::string, const char*, std::less<>> comparisons = {
      {"eq", " = "}, {"ne", " != "}, {"gt", " > "}, {"gte", " >= "}, {"lt", " < "}, {"lte", " <= "}};
  if (auto it = comparisons.find(op); it != comparisons.end()) {
    auto value = format_value(operand, field);
    if (!value) return std::unexpected(value.error());
    return field + it->second + *value;
  }
  // in and nin need an array operand. {"in":["a","b"]} gives "metadata.x IN ('a', 'b')", and an
  // empty array gives "IN ()".
  if ((op == "in" || op == "nin") && operand.is_array()) {
    std::vector<std::string> items;
    for (const auto& element : operand) {
      auto value = format_value(element, field);
      if (!value) return std::unexpected(value.error());
      items.push_back(std::move(*value));
    }
    return fmt::format("{}{}({})", field, op == "in" ? " IN " : " NOT IN ", fmt::join(items, ", "));
  }
  if ((op == "contains" || op == "icontains") && operand.is_string()) {
    // The stars make a GLOB pattern matching the operand anywhere: "ab" becomes metadata.x GLOB
    // '*ab*'. Both operators produce the same text, and the quoting check applies to the wrapped
    // pattern.
    auto pattern = quote("*" + operand.get<std::string>() + "*", field);
    if (!pattern) return std::unexpected(pattern.error());
    return field + " GLOB " + *pattern;
  }
  // An unknown operator, or a known one with the wrong operand type, adds no clause rather than
  // failing.
  return std::nullopt;
}

Result<std::optional<std::string>> condition(const std::string& name, const Json& value) {
  // A logical key takes an array of objects, each turned into its members joined by AND; elements
  // that are not objects are skipped. {"OR":[{"a":1},{"b":2}]} gives "(metadata.a = 1 OR
  // metadata.b = 2)". NOT gives "NOT (metadata.a = 1) AND NOT (metadata.b = 2)".
  if (name == "OR" || name == "AND" || name == "NOT") {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& element : value) {
      if (!element.is_object()) continue;
      auto text = all_of(element);
      if (!text) return text;
      if (*text) parts.push_back(name == "NOT" ? "NOT (" + **text + ")" : std::move(**text));
    }
    if (parts.empty()) return std::nullopt;
    if (name == "NOT") return fmt::format("{}", fmt::join(parts, " AND "));
    return fmt::format("({})", fmt::join(parts, name == "OR" ? " OR " : " AND "));
  }
  // A null or array value adds no clause. This check comes before the name check, so such a member
  // is dropped even when its name is unsafe.
  if (value.is_null() || value.is_array()) return std::nullopt;
  const std::string field = "metadata." + name;
  if (!safe_name(name)) return std::unexpected(unsafe(field, "the name is not letters, digits and \"_\""));
  // A plain scalar means equality: {"x":"v"} gives "metadata.x = 'v'".
  if (!value.is_object()) return operator_text(field, "eq", value);
  std::vector<std::string> clauses;
  for (const auto& [op, operand] : sorted_members(value)) {
    auto text = operator_text(field, op, *operand);
    if (!text) return text;
    if (*text) clauses.push_back(std::move(**text));
  }
  if (clauses.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(clauses, " AND "));
}

}  // namespace

Json strip_nulls(const Json& value) {
  // Only the top level is stripped, and a non-object comes back unchanged. For example,
  // {"a":null,"b":{"c":null}} becomes {"b":{"c":null}}.
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_null()) out[it.key()] = *it;
  }
  return out;
}

Result<std::optional<std::string>> filter_text(const MemoryFilter& filter) {
  std::vector<std::string> clauses;
  // The scope fields come first, without the "metadata." prefix and in this fixed order, for
  // example user_id = 'u1'. The members of the top-level filters object follow in name order.
  // Everything is joined with AND. With no clause at all the result is empty, and search then
  // sends no filter.
  for (auto [name, wanted] : {std::pair{"user_id", &filter.user_id}, std::pair{"agent_id", &filter.agent_id},
                              std::pair{"run_id", &filter.run_id}}) {
    if (!*wanted) continue;
    auto value = quote(**wanted, name);
    if (!value) return std::unexpected(value.error());
    clauses.push_back(fmt::format("{} = {}", name, *value));
  }
  if (filter.filters && filter.filters->is_object()) {
    for (const auto& [name, value] : sorted_members(*filter.filters)) {
      auto text = condition(name, *value);
      if (!text) return text;
      if (*text) clauses.push_back(std::move(**text));
    }
  }
  if (clauses.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(clauses, " AND "));
}

}  // namespace upstash

namespace {

constexpr const char* kTarget = "kova_vector::upstash";

// The vector is written as a JSON array: {0.5, 1} becomes "[0.5,1]".
std::string vector_text(std::span<const float> vector) {
  return fmt::format("[{}]", fmt::join(vector, ","));
}

KovaError parse_error(std::string_view description) {
  return KovaError(ErrorKind::VectorStore, fmt::format("Upstash response parse error: {}", description));
}

// An entry's id, or nothing when it is not a UUID (such entries are skipped).
std::optional<Uuid> entry_id(const Json& entry) {
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  return Uuid::parse(id->get_ref<const std::string&>());
}

Json member_or_null(const Json& entry, const char* name) {
  auto it = entry.find(name);
  return it == entry.end() ? Json() : *it;
}

// Null entries are let through, and callers skip them. Any other entry that is not an object with
// a string `id` makes the whole reply fail.
Result<void> require_entries(const Json& result, const char* what) {
  if (!result.is_array()) return std::unexpected(parse_error(fmt::format("expected {} in `result`", what)));
  for (const auto& entry : result) {
    if (entry.is_null()) continue;
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) {
      return std::unexpected(parse_error("an entry without a string `id`"));
    }
  }
  return {};
}

// The requested scope, checked again on what the service returned.
bool in_requested_scope(const Json& payload, const MemoryFilter& filter) {
  // The returned views point into `payload`, which outlives the in_scope call that reads them.
  auto held = [&payload](const char* name) -> std::optional<std::string_view> {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get_ref<const std::string&>();
  };
  return in_scope(held("user_id"), held("agent_id"), held("run_id"), filter);
}

KovaError keyword_unsupported() {
  return KovaError(ErrorKind::VectorStore, "keyword and hybrid search need the flat vector store");
}

}  // namespace

UpstashVectorIndex::UpstashVectorIndex(std::string url, std::string token, std::string name_space,
                                       asio::any_io_executor executor)
    : base_([&] {
        while (!url.empty() && url.back() == '/') url.pop_back();
        // Trailing slashes are trimmed so that url() joins with exactly one '/'; a base ending in
        // "//" loses both.
        return url;
      }()),
      token_(std::move(token)),
      namespace_(std::move(name_space)),
      http_(std::move(executor)) {}

std::string UpstashVectorIndex::url(std::string_view path) const {
  // The namespace, when set, follows the operation: base/query/ns. An empty namespace leaves that
  // segment out.
  return namespace_.empty() ? fmt::format("{}/{}", base_, path) : fmt::format("{}/{}/{}", base_, path, namespace_);
}

asio::awaitable<Result<Json>> UpstashVectorIndex::post(std::string_view path, std::string body) {
  std::string target = url(path);
  // Only the URL is logged. The token travels in a header and stays out of this log line.
  KOVA_DEBUG(kTarget, "upstash request", {"url", target});
  std::vector<net::HttpHeader> headers = {{"Authorization", "Bearer " + token_},
                                          {"Content-Type", "application/json"}};
  auto response = co_await http_.post(std::move(target), std::move(headers), std::move(body));
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    co_return fail(ErrorKind::VectorStore, "Upstash " + net::status_error_text(*response));
  }
  // Passing false turns off exceptions, so a body that is not JSON yields a discarded value
  // instead of throwing.
  Json reply = Json::parse(response->body, nullptr, false);
  if (reply.is_discarded()) co_return std::unexpected(parse_error("the body is not JSON"));
  if (!reply.is_object() || !reply.contains("result")) co_return std::unexpected(parse_error("missing field `result`"));
  // Only `result` is returned and the rest of the reply is dropped. Moving it out is fine because
  // `reply` is local.
  co_return std::move(reply["result"]);
}

asio::awaitable<Result<void>> UpstashVectorIndex::upsert(const Uuid& id, std::span<const float> vector,
                                                        const Json& payload) {
  // The body is a one-element array, and only top-level nulls are removed from the metadata. The
  // doubled braces are fmt's escape for literal braces.
  std::string body = fmt::format(R"([{{"id":"{}","vector":{},"metadata":{}}}])", id.to_string(), vector_text(vector),
                                 to_compact_json(upstash::strip_nulls(payload)));
  auto result = co_await post("upsert", std::move(body));
  if (!result) co_return std::unexpected(result.error());
  // The reply's result must be a string, but its content is not checked.
  if (!result->is_string()) co_return std::unexpected(parse_error("expected a string in `result`"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> UpstashVectorIndex::insert(Uuid id, std::span<const float> vector, Json payload) {
  // insert is an upsert, so an existing id is overwritten rather than refused.
  co_return co_await upsert(id, vector, payload);
}

asio::awaitable<Result<std::vector<VectorSearchResult>>> UpstashVectorIndex::search(std::span<const float> query,
                                                                                    std::size_t limit,
                                                                                    const MemoryFilter* filter) {
  std::optional<std::string> text;
  if (filter) {
    // The filter text is built before any request, so a value that cannot be quoted fails without
    // network I/O.
    auto built = upstash::filter_text(*filter);
    if (!built) co_return std::unexpected(built.error());
    text = std::move(*built);
  }
  std::string body = fmt::format(R"({{"vector":{},"topK":{},"includeMetadata":true,"includeVectors":false{}}})",
                                 vector_text(query), limit,
                                 text ? R"(,"filter":)" + to_compact_json(Json(*text)) : std::string());
  auto result = co_await post("query", std::move(body));
  if (!result) co_return std::unexpected(result.error());
  if (auto checked = require_entries(*result, "an array of query results"); !checked) {
    co_return std::unexpected(checked.error());
  }
  std::vector<VectorSearchResult> hits;
  for (const auto& entry : *result) {
    if (entry.is_null()) continue;
    auto score = entry.find("score");
    // A missing score fails the whole search, while an id that is not a UUID only drops its entry.
    if (score == entry.end() || !score->is_number()) co_return std::unexpected(parse_error("a query result without a numeric `score`"));
    auto id = entry_id(entry);
    if (!id) continue;
    Json payload = member_or_null(entry, "metadata");
    // The filter already asked for this scope; a service that answers
    // otherwise must not hand another user's memories to this one.
    if (filter && !in_requested_scope(payload, *filter)) {
      KOVA_WARN(kTarget, "dropped a search result outside the requested scope", {"id", id->to_string()});
      continue;
    }
    hits.push_back({*id, score->get<float>(), std::move(payload)});
  }
  co_return hits;
}

asio::awaitable<Result<std::vector<VectorSearchResult>>> UpstashVectorIndex::text_search(std::string, std::size_t,
                                                                                         const MemoryFilter*) {
  co_return std::unexpected(keyword_unsupported());
}

asio::awaitable<Result<std::vector<VectorSearchResult>>> UpstashVectorIndex::hybrid_search(
    std::span<const float>, std::string, std::size_t, std::size_t, std::size_t, const MemoryFilter*) {
  co_return std::unexpected(keyword_unsupported());
}

asio::awaitable<Result<void>> UpstashVectorIndex::remove(Uuid id) {
  // Any successful reply counts as done. Whatever the result says about the id is not examined.
  auto result = co_await post("delete", fmt::format(R"(["{}"])", id.to_string()));
  if (!result) co_return std::unexpected(result.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> UpstashVectorIndex::update(Uuid id, std::optional<std::span<const float>> vector,
                                                        std::optional<Json> payload) {
  // Any part not given is taken from the stored entry, so replacing only the payload resends the
  // stored vector. A missing entry is reported as NotFound; none is created.
  auto stored = co_await get(id);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) co_return fail(ErrorKind::NotFound, "vector entry " + id.to_string());
  // The span points into *stored, which lives until the upsert below has finished.
  std::span<const float> new_vector = vector ? *vector : std::span<const float>((*stored)->first);
  co_return co_await upsert(id, new_vector, payload ? *payload : (*stored)->second);
}

asio::awaitable<Result<std::optional<std::pair<std::vector<float>, Json>>>> UpstashVectorIndex::get(Uuid id) {
  std::string body = fmt::format(R"({{"ids":["{}"],"includeMetadata":true,"includeVectors":true}})", id.to_string());
  auto result = co_await post("fetch", std::move(body));
  if (!result) co_return std::unexpected(result.error());
  if (auto checked = require_entries(*result, "an array of fetch results"); !checked) {
    co_return std::unexpected(checked.error());
  }
  // Only one id was asked for, so only the first entry is read. An empty array or a null entry
  // means the id is absent.
  if (result->empty() || result->front().is_null()) co_return std::nullopt;
  const Json& entry = result->front();
  std::vector<float> vector;
  // A missing or null vector gives an empty vector rather than an error.
  if (auto v = entry.find("vector"); v != entry.end() && !v->is_null()) {
    if (!v->is_array()) co_return std::unexpected(parse_error("`vector` is not an array of numbers"));
    for (const auto& x : *v) {
      if (!x.is_number()) co_return std::unexpected(parse_error("`vector` is not an array of numbers"));
      vector.push_back(x.get<float>());
    }
  }
  co_return std::make_pair(std::move(vector), member_or_null(entry, "metadata"));
}

asio::awaitable<Result<std::vector<std::pair<Uuid, Json>>>> UpstashVectorIndex::list(
    const MemoryFilter* filter, std::optional<std::size_t> limit) {
  std::vector<std::pair<Uuid, Json>> out;
  // Paging starts at cursor "0", 100 entries per request. It stops when the next cursor comes back
  // empty or "0".
  std::string cursor = "0";
  for (;;) {
    std::string body = fmt::format(R"({{"cursor":{},"limit":100,"includeMetadata":true,"includeVectors":false}})",
                                   to_compact_json(Json(cursor)));
    auto result = co_await post("range", std::move(body));
    if (!result) co_return std::unexpected(result.error());
    if (!result->is_object() || !result->contains("nextCursor") || !(*result)["nextCursor"].is_string()) {
      co_return std::unexpected(parse_error("expected a range result with a string `nextCursor`"));
    }
    const Json& vectors = (*result)["vectors"];
    if (auto checked = require_entries(vectors, "an array of `vectors`"); !checked) {
      co_return std::unexpected(checked.error());
    }
    for (const auto& entry : vectors) {
      if (entry.is_null()) continue;
      auto id = entry_id(entry);
      if (!id) continue;
      Json payload = member_or_null(entry, "metadata");
      // The range request carries no filter, so matching happens here. The limit therefore counts
      // only matching entries.
      if (!filter || matches_filter(payload, *filter)) out.emplace_back(*id, std::move(payload));
    }
    // Once the limit is reached, extra matches from the last page are cut off and paging stops.
    // The result is the first `limit` matches in page order, later sorted by id. A limit of 0
    // still fetches one page.
    if (limit && out.size() >= *limit) {
      out.resize(*limit);
      break;
    }
    cursor = (*result)["nextCursor"].get<std::string>();
    if (cursor.empty() || cursor == "0") break;
  }
  // Entries are sorted by id, so the order does not depend on the service's paging.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  co_return out;
}

asio::awaitable<Result<void>> UpstashVectorIndex::reset() {
  // Unlike post, reset sends no body or content type and does not parse the reply. Any 2xx counts
  // as success, and the error text carries an excerpt of the body.
  std::vector<net::HttpHeader> headers = {{"Authorization", "Bearer " + token_}};
  auto response = co_await http_.post(url("reset"), std::move(headers), std::string());
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    co_return fail(ErrorKind::VectorStore, fmt::format("Upstash reset HTTP {}: {}", response->status,
                                                       net::body_excerpt(response->body)));
  }
  co_return Result<void>{};
}

}  // namespace kova::vector
