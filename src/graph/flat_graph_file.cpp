// The flat graph's file: loading it, and writing the records a change touched.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "graph/flat_graph.hpp"
#include "sqlite/statement.hpp"

namespace kova::graph {
namespace {

// The graph schema of a durable file; bump on any change to the tables.
constexpr int kSchemaVersion = 1;
// Both tables mirror the stored records column for column. The lower-case copies are not saved,
// because append rebuilds them on load.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS graph_entities ("
    "key INTEGER PRIMARY KEY, name TEXT NOT NULL, entity_type TEXT NOT NULL, embedding BLOB, created_at TEXT,"
    "user_id TEXT, agent_id TEXT, run_id TEXT, mentions INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS graph_relations ("
    "key INTEGER PRIMARY KEY, source TEXT NOT NULL, relationship TEXT NOT NULL, destination TEXT NOT NULL,"
    "created_at TEXT, user_id TEXT, agent_id TEXT, run_id TEXT, mentions INTEGER NOT NULL, valid INTEGER NOT NULL)";

// INSERT OR REPLACE on the primary key overwrites the whole row with the record's current state,
// so writing the same key again only brings the row up to date.
constexpr const char* kUpsertEntity =
    "INSERT OR REPLACE INTO graph_entities"
    " (key, name, entity_type, embedding, created_at, user_id, agent_id, run_id, mentions)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kUpsertRelation =
    "INSERT OR REPLACE INTO graph_relations"
    " (key, source, relationship, destination, created_at, user_id, agent_id, run_id, mentions, valid)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

}  // namespace

// file_ is set before the claim because load's errors name file_->path(). The load callback holds
// a shared pointer to the graph, which keeps the graph alive while it runs. On failure the error
// is returned and the graph is dropped.
asio::awaitable<Result<std::shared_ptr<FlatGraph>>> FlatGraph::open(std::shared_ptr<sqlite::Worker> file) {
  auto graph = std::make_shared<FlatGraph>();
  graph->file_ = file;
  // (Built outside the co_await: GCC 12 destroys lambda captures in a
  // co_await expression twice.)
  std::function<Result<void>(sqlite3*)> load = [graph](sqlite3* db) { return graph->load(db); };
  auto claimed =
      co_await sqlite::claim_file(std::move(file), ErrorKind::GraphStore, "graph", kSchemaVersion, kSchema, std::move(load));
  if (!claimed) co_return std::unexpected(claimed.error());
  co_return graph;
}

// Rows are read in key order and appended, so entities_ and relations_ end up in ascending key
// order, which find_key's bisection relies on. Both unique locks are taken in the
// entity-then-relation order. A missing name or relation part reads as an empty string.
Result<void> FlatGraph::load(sqlite3* db) {
  auto failed = [&] { return fail(ErrorKind::GraphStore, fmt::format("{}: {}", file_->path(), sqlite::last_error(db))); };
  std::unique_lock entity_lock(entities_mutex_);
  std::unique_lock relation_lock(relations_mutex_);
  sqlite::Statement entities(db,
                             "SELECT key, name, entity_type, embedding, created_at, user_id, agent_id, run_id, mentions"
                             " FROM graph_entities ORDER BY key");
  if (!entities.ok()) return failed();
  int rc;
  while ((rc = sqlite3_step(entities.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = entities.get();
    append({sqlite3_column_int64(row, 0), sqlite::text_column(row, 1).value_or(""),
                         sqlite::text_column(row, 2).value_or(""), sqlite::floats_column(row, 3),
                         sqlite::text_column(row, 4),
                         {sqlite::text_column(row, 5), sqlite::text_column(row, 6), sqlite::text_column(row, 7)},
                         static_cast<std::uint32_t>(sqlite3_column_int64(row, 8))});
    // Keys ascend, so the last row sets the counter. For example, keys 3 and 7 leave
    // next_entity_key_ at 8, and an empty table leaves it at 1.
    next_entity_key_ = entities_.back().key + 1;
  }
  // Stepping stops at the first result that is not a row, and only SQLITE_DONE means every row was
  // read.
  if (rc != SQLITE_DONE) return failed();
  sqlite::Statement relations(db,
                              "SELECT key, source, relationship, destination, created_at, user_id, agent_id, run_id,"
                              " mentions, valid FROM graph_relations ORDER BY key");
  if (!relations.ok()) return failed();
  while ((rc = sqlite3_step(relations.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = relations.get();
    // The valid column holds 0 or 1, and any non-zero value reads back as true.
    append({sqlite3_column_int64(row, 0), sqlite::text_column(row, 1).value_or(""),
                          sqlite::text_column(row, 2).value_or(""), sqlite::text_column(row, 3).value_or(""),
                          sqlite::text_column(row, 4),
                          {sqlite::text_column(row, 5), sqlite::text_column(row, 6), sqlite::text_column(row, 7)},
                          static_cast<std::uint32_t>(sqlite3_column_int64(row, 8)), sqlite3_column_int64(row, 9) != 0});
    next_relation_key_ = relations_.back().key + 1;
  }
  if (rc != SQLITE_DONE) return failed();
  return {};
}

asio::awaitable<Result<void>> FlatGraph::persist(Touched touched) {
  // Returning early when there is no file also means shared_from_this below is reached only by
  // graphs made by open, which are owned by a shared pointer.
  if (!file_ || (touched.entities.empty() && touched.relations.empty())) co_return Result<void>{};
  // The job keeps the graph alive until the worker runs it, and it owns the key lists. Its bool
  // result only signals success.
  std::function<Result<bool>(sqlite3*)> job = [self = shared_from_this(), touched = std::move(touched)](sqlite3* db)
      -> Result<bool> {
    auto written = sqlite::transaction(db, ErrorKind::GraphStore, self->file_->path(),
                                       [&] { return self->write(db, touched); });
    if (!written) return std::unexpected(written.error());
    return true;
  };
  auto done = co_await file_->run(std::move(job));
  if (!done) co_return std::unexpected(done.error());
  co_return Result<void>{};
}

namespace {

// Records are kept in ascending key order, so a key is found by bisection.
template <class Record>
const Record* find_key(const std::vector<Record>& records, std::int64_t key) {
  // Keys are handed out in increasing order, load reads them sorted, and removals keep that order,
  // so lower_bound applies. A key that is no longer present yields null.
  auto at = std::lower_bound(records.begin(), records.end(), key,
                             [](const Record& r, std::int64_t k) { return r.key < k; });
  return at != records.end() && at->key == key ? &*at : nullptr;
}

bool delete_key(sqlite3* db, const char* statement, std::int64_t key) {
  sqlite::Statement row(db, statement);
  return row.ok() && row.bind(1, key) && row.run();
}

}  // namespace

Result<void> FlatGraph::write(sqlite3* db, const Touched& touched) {
  auto failed = [&] { return fail(ErrorKind::GraphStore, fmt::format("{}: {}", file_->path(), sqlite::last_error(db))); };
  // Read under the locks, in the file's order of jobs: whatever ran last
  // wrote the latest state.
  std::shared_lock entity_lock(entities_mutex_);
  std::shared_lock relation_lock(relations_mutex_);

  // Duplicate keys in a Touched list are written only once.
  std::unordered_set<std::int64_t> wanted(touched.entities.begin(), touched.entities.end());
  for (std::int64_t key : wanted) {
    const StoredEntity* found = find_key(entities_, key);
    if (!found) {
      // A touched key with no record left was removed in memory, so its row is deleted.
      if (!delete_key(db, "DELETE FROM graph_entities WHERE key = ?1", key)) return failed();
      continue;
    }
    const StoredEntity& e = *found;
    sqlite::Statement row(db, kUpsertEntity);
    // A missing embedding is stored as NULL, and mentions are widened to a 64-bit integer for
    // binding.
    bool bound = row.ok() && row.bind(1, e.key) && row.bind(2, e.name) && row.bind(3, e.entity_type) &&
                 (e.embedding ? row.bind_floats(4, *e.embedding) : row.bind_null(4)) && row.bind(5, e.created_at) &&
                 row.bind(6, e.scope.user_id) && row.bind(7, e.scope.agent_id) && row.bind(8, e.scope.run_id) &&
                 row.bind(9, std::int64_t{e.mentions});
    // The first failed prepare, bind or step ends the write with an error giving the path and
    // SQLite's message.
    if (!bound || !row.run()) return failed();
  }

  wanted = {touched.relations.begin(), touched.relations.end()};
  for (std::int64_t key : wanted) {
    const StoredRelation* found = find_key(relations_, key);
    if (!found) {
      if (!delete_key(db, "DELETE FROM graph_relations WHERE key = ?1", key)) return failed();
      continue;
    }
    const StoredRelation& r = *found;
    sqlite::Statement row(db, kUpsertRelation);
    // valid is bound as the integer 0 or 1.
    bool bound = row.ok() && row.bind(1, r.key) && row.bind(2, r.source) && row.bind(3, r.relationship) &&
                 row.bind(4, r.destination) && row.bind(5, r.created_at) && row.bind(6, r.scope.user_id) &&
                 row.bind(7, r.scope.agent_id) && row.bind(8, r.scope.run_id) &&
                 row.bind(9, std::int64_t{r.mentions}) && row.bind(10, std::int64_t{r.valid});
    if (!bound || !row.run()) return failed();
  }
  return {};
}

}  // namespace kova::graph
