/*
 * Implements GraphStore on a Neo4j server over a bolt client, sending one parameterised Cypher
 * statement per entity, relation or triple. connect parses the URI, attaches the credentials and
 * database, and ensures that entity names are unique. Writes go through run(), which ignores the
 * rows and prefixes any error. The searches read rows and map columns through results_of. An
 * absent scope field is sent as an empty string, and every filter clause treats an empty string as
 * a match for any value.
 */
#include "graph/neo4j_graph_store.hpp"

#include "trace/trace.hpp"

namespace kova::graph {
namespace {

constexpr const char* kTarget = "kova_graph::neo4j";

// One Entity node per name across all scopes: the MERGE statements below reuse the node another
// user created. IF NOT EXISTS lets repeated connects run this safely.
const std::string kConstraint = "CREATE CONSTRAINT IF NOT EXISTS FOR (e:Entity) REQUIRE e.name IS UNIQUE";

// The scope, type and creation time come from the first add only; a later add of the same name
// only increments mentions. For example, adding "Alice" twice, by any users, leaves mentions at 2.
const std::string kMergeEntity =
    "MERGE (e:Entity {name: $name}) ON CREATE SET e.entity_type = $entity_type, e.user_id = $user_id, "
    "e.agent_id = $agent_id, e.run_id = $run_id, e.created_at = timestamp(), e.mentions = 1 ON MATCH SET  "
    "e.mentions = e.mentions + 1";

// The embedding is set by a separate statement, after the MERGE, and each add that carries one
// replaces the stored vector.
const std::string kSetEmbedding =
    "MATCH (e:Entity {name: $name}) CALL db.create.setNodeVectorProperty(e, 'embedding', $embedding)";

// If either endpoint node is missing, MATCH yields no row and nothing is merged. The merge key is
// the two nodes plus the relationship property, and on a match only mentions grows.
const std::string kMergeRelation =
    "MATCH (s:Entity {name: $src}), (d:Entity {name: $dst}) MERGE (s)-[r:RELATES {relationship: $rel}]->(d) "
    "ON CREATE SET r.user_id = $user_id, r.agent_id = $agent_id, r.run_id = $run_id, r.created_at = timestamp(), "
    "r.mentions = 1, r.valid = true ON MATCH SET  r.mentions = r.mentions + 1";

// A case-insensitive substring test over name, name and label, filtered by user and agent only. No
// ORDER BY is given.
const std::string kSearch =
    "MATCH (s:Entity)-[r:RELATES]->(d:Entity) WHERE r.valid = true AND (toLower(s.name) CONTAINS toLower($query) "
    "OR toLower(d.name) CONTAINS toLower($query) OR toLower(r.relationship) CONTAINS toLower($query)) AND "
    "($user_id = '' OR r.user_id = $user_id) AND ($agent_id = '' OR r.agent_id = $agent_id) RETURN s.name AS "
    "source, r.relationship AS relationship, d.name AS destination LIMIT $limit";

// Relations found through a matching entity must be in the filter's scope
// themselves: entity nodes are shared by every user who names them. The
// subqueries do not return `similarity` again: the server refuses to
// redeclare a variable of the outer scope, and the outer one is kept. The
// server's cosine similarity is scaled to 0..1 as (1 + cos) / 2; it is
// turned back into the cosine, so that the threshold and the scores mean
// what they mean for the flat graph.
}  // namespace

// For example, a server value of 0.8 becomes 2 * 0.8 - 1 = 0.6. The two branches gather the
// relations leaving and entering each matching node. DISTINCT runs over the whole row, similarity
// included, and the rows are then sorted best first and cut to $limit.
const std::string kNeo4jEmbeddingSearch =
    "MATCH (n:Entity) WHERE n.embedding IS NOT NULL AND ($user_id = '' OR n.user_id = $user_id) AND "
    "($agent_id = '' OR n.agent_id = $agent_id) WITH n, 2 * vector.similarity.cosine(n.embedding, $embedding) - 1 AS "
    "similarity WHERE similarity >= $threshold CALL { WITH n, similarity MATCH (n)-[r:RELATES]->(m:Entity) WHERE "
    "r.valid = true AND ($user_id = '' OR r.user_id = $user_id) AND ($agent_id = '' OR r.agent_id = $agent_id) "
    "RETURN n.name AS source, r.relationship AS relationship, m.name AS destination UNION WITH n, "
    "similarity MATCH (n)<-[r:RELATES]-(m:Entity) WHERE r.valid = true AND ($user_id = '' OR r.user_id = $user_id) "
    "AND ($agent_id = '' OR r.agent_id = $agent_id) RETURN m.name AS source, r.relationship AS relationship, n.name "
    "AS destination } RETURN DISTINCT source, relationship, destination, similarity ORDER BY similarity "
    "DESC LIMIT $limit";

namespace {

// Every relation matching the triple and the user is set invalid, including ones that are already
// invalid. Agent and run are not checked.
const std::string kInvalidate =
    "MATCH (s:Entity {name: $src})-[r:RELATES {relationship: $rel}]->(d:Entity {name: $dst}) WHERE ($user_id = '' "
    "OR r.user_id = $user_id) SET r.valid = false";

// Only relations are removed here, before kDeleteEntities, which keeps any node that still has a
// relation.
const std::string kDeleteRelations = "MATCH (s:Entity)-[r:RELATES]->(d:Entity) WHERE r.user_id = $user_id DELETE r";
// Only entities no remaining relation touches: another user's relation may
// still reach a node this user created.
const std::string kDeleteEntities = "MATCH (e:Entity) WHERE e.user_id = $user_id AND NOT (e)--() DELETE e";
// Relations go first, because a plain DELETE of a node that still has relationships is refused by
// the server.
const std::string kResetRelations = "MATCH ()-[r:RELATES]->() DELETE r";
const std::string kResetEntities = "MATCH (e:Entity) DELETE e";

// Maps nullopt to an empty string, which the statements read as "any".
bolt::Value text_or_empty(const std::optional<std::string>& value) { return bolt::Value(value.value_or("")); }

// The three scope parameters that the merge statements store on new nodes and relations.
bolt::Map scope_of(const MemoryFilter& filter) {
  return {{"user_id", text_or_empty(filter.user_id)},
          {"agent_id", text_or_empty(filter.agent_id)},
          {"run_id", text_or_empty(filter.run_id)}};
}

// Widens each float to a double inside a bolt list, keeping the order.
bolt::Value embedding_value(const std::vector<float>& embedding) {
  bolt::List values;
  values.reserve(embedding.size());
  for (float v : embedding) values.emplace_back(static_cast<double>(v));
  return values;
}

// A missing column or a value that is not a string gives an empty string, not an error.
std::string text_column(const bolt::Rows& rows, const bolt::List& record, std::string_view column) {
  const bolt::Value* value = rows.at(record, column);
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text ? *text : std::string();
}

// With `scored`, a missing or non-double similarity becomes 0; without it, score stays nullopt.
std::vector<GraphSearchResult> results_of(const bolt::Rows& rows, bool scored) {
  std::vector<GraphSearchResult> out;
  out.reserve(rows.records.size());
  for (const bolt::List& record : rows.records) {
    GraphSearchResult result{text_column(rows, record, "source"), text_column(rows, record, "relationship"),
                             text_column(rows, record, "destination"), std::nullopt};
    if (scored) {
      const bolt::Value* similarity = rows.at(record, "similarity");
      const double* number = similarity ? similarity->get<double>() : nullptr;
      result.score = static_cast<float>(number ? *number : 0.0);
    }
    out.push_back(std::move(result));
  }
  return out;
}

// Joins the step's prefix and the server text, for example "add entity error: " followed by the
// message.
Result<void> graph_error(const char* what, const std::string& text) {
  return fail(ErrorKind::GraphStore, std::string(what) + text);
}

}  // namespace

// URI errors and connection errors get distinct prefixes, which the factory tests match exactly.
// The constraint is created before the store is returned, so a store is returned only after this
// statement has succeeded.
asio::awaitable<Result<std::shared_ptr<GraphStore>>> Neo4jGraphStore::connect(const GraphConfig& config,
                                                                              asio::any_io_executor executor) {
  auto settings = bolt::parse_bolt_uri(config.neo4j_url.value_or(""));
  if (!settings) co_return fail(ErrorKind::GraphStore, "Neo4j config error: " + settings.error());
  settings->user = config.neo4j_username.value_or("");
  settings->password = config.neo4j_password.value_or("");
  settings->database = config.neo4j_database;
  auto client = co_await bolt::Client::connect(executor, std::move(*settings));
  if (!client) co_return fail(ErrorKind::GraphStore, "Neo4j connection error: " + client.error());
  auto store = std::make_shared<Neo4jGraphStore>(std::move(*client));
  // If this fails, the error is returned, and the store made above is released along with its
  // client.
  if (auto made = co_await store->run("constraint creation error: ", kConstraint, bolt::Map()); !made) {
    co_return std::unexpected(made.error());
  }
  KOVA_INFO(kTarget, "Neo4jGraphStore connected", {"url", *config.neo4j_url});
  co_return store;
}

// Used for statements whose rows are not needed; the searches call client_->run with true and read
// the rows instead.
asio::awaitable<Result<void>> Neo4jGraphStore::run(const char* what, const std::string& statement,
                                                   bolt::Map parameters) {
  auto done = co_await client_->run(statement, std::move(parameters), false);
  if (!done) co_return graph_error(what, done.error());
  co_return Result<void>{};
}

// Two round trips for each entity that has an embedding. At the first failure it returns, and
// statements already run are not undone.
asio::awaitable<Result<void>> Neo4jGraphStore::add_entities(const std::vector<Entity>& entities,
                                                            const MemoryFilter& filter) {
  for (const Entity& entity : entities) {
    bolt::Map parameters = {{"name", entity.name}, {"entity_type", entity.entity_type}};
    for (auto& entry : scope_of(filter)) parameters.push_back(std::move(entry));
    if (auto merged = co_await run("add entity error: ", kMergeEntity, std::move(parameters)); !merged) {
      co_return merged;
    }
    if (entity.embedding) {
      bolt::Map vector = {{"name", entity.name}, {"embedding", embedding_value(*entity.embedding)}};
      if (auto set = co_await run("set embedding error: ", kSetEmbedding, std::move(vector)); !set) co_return set;
    }
  }
  KOVA_DEBUG(kTarget, "neo4j: entities added", {"count", entities.size()});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Neo4jGraphStore::add_relations(const std::vector<Relation>& relations,
                                                             const std::vector<Entity>& entities,
                                                             const MemoryFilter& filter) {
  // Entities are merged first so that kMergeRelation's MATCH can find both endpoints.
  if (auto added = co_await add_entities(entities, filter); !added) co_return added;
  for (const Relation& relation : relations) {
    bolt::Map parameters = {{"src", relation.source}, {"dst", relation.destination}, {"rel", relation.relationship}};
    for (auto& entry : scope_of(filter)) parameters.push_back(std::move(entry));
    if (auto merged = co_await run("add relation error: ", kMergeRelation, std::move(parameters)); !merged) {
      co_return merged;
    }
  }
  KOVA_DEBUG(kTarget, "neo4j: relations added", {"count", relations.size()});
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<GraphSearchResult>>> Neo4jGraphStore::search(const std::string& query,
                                                                                const MemoryFilter& filter,
                                                                                std::size_t limit) {
  // limit is sent as a 64-bit integer. run_id is not sent, because kSearch does not use it.
  bolt::Map parameters = {{"query", query},
                          {"user_id", text_or_empty(filter.user_id)},
                          {"agent_id", text_or_empty(filter.agent_id)},
                          {"limit", static_cast<std::int64_t>(limit)}};
  auto rows = co_await client_->run(kSearch, std::move(parameters), true);
  if (!rows) co_return fail(ErrorKind::GraphStore, "search error: " + rows.error());
  auto results = results_of(*rows, false);
  KOVA_DEBUG(kTarget, "neo4j: search results", {"count", results.size()});
  co_return results;
}

asio::awaitable<Result<std::vector<GraphSearchResult>>> Neo4jGraphStore::search_by_embedding(
    const std::vector<float>& embedding, const MemoryFilter& filter, std::size_t limit, float threshold) {
  // The threshold is compared against the cosine in -1..1, after the server's 0..1 value has been
  // rescaled.
  bolt::Map parameters = {{"embedding", embedding_value(embedding)},
                          {"threshold", static_cast<double>(threshold)},
                          {"user_id", text_or_empty(filter.user_id)},
                          {"agent_id", text_or_empty(filter.agent_id)},
                          {"limit", static_cast<std::int64_t>(limit)}};
  auto rows = co_await client_->run(kNeo4jEmbeddingSearch, std::move(parameters), true);
  if (!rows) co_return fail(ErrorKind::GraphStore, "embedding search error: " + rows.error());
  auto results = results_of(*rows, true);
  KOVA_DEBUG(kTarget, "neo4j: embedding search results", {"count", results.size()});
  co_return results;
}

asio::awaitable<Result<void>> Neo4jGraphStore::invalidate_relations(const std::vector<RelationTriple>& triples,
                                                                    const MemoryFilter& filter) {
  // One statement per triple. At the first failure it returns, leaving earlier triples
  // invalidated.
  for (const RelationTriple& triple : triples) {
    bolt::Map parameters = {{"src", triple.source},
                            {"rel", triple.relationship},
                            {"dst", triple.destination},
                            {"user_id", text_or_empty(filter.user_id)}};
    if (auto done = co_await run("invalidate relation error: ", kInvalidate, std::move(parameters)); !done) {
      co_return done;
    }
  }
  KOVA_DEBUG(kTarget, "neo4j: relations invalidated", {"count", triples.size()});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Neo4jGraphStore::delete_all(const MemoryFilter& filter) {
  // With no user, nothing is removed and success is returned, as the interface promises.
  if (!filter.user_id) co_return Result<void>{};
  bolt::Map user = {{"user_id", *filter.user_id}};
  // `user` is copied here so that the second statement can take it. Removing the relations first
  // leaves this user's nodes free of edges unless another user's relation still reaches them.
  if (auto done = co_await run("delete relations error: ", kDeleteRelations, user); !done) co_return done;
  co_return co_await run("delete entities error: ", kDeleteEntities, std::move(user));
}

// Removes every relation and node regardless of scope. The constraint stays in place.
asio::awaitable<Result<void>> Neo4jGraphStore::reset() {
  if (auto done = co_await run("reset relations error: ", kResetRelations, bolt::Map()); !done) co_return done;
  if (auto done = co_await run("reset entities error: ", kResetEntities, bolt::Map()); !done) co_return done;
  KOVA_INFO(kTarget, "neo4j: graph reset");
  co_return Result<void>{};
}

}  // namespace kova::graph
