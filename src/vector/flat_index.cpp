/*
 * Implements FlatIndex as a FlatTable behind a reader-writer lock, with an optional SQLite file
 * behind both. Reads take the lock shared and run straight on the table. Each change either
 * applies to the table directly (in memory) or goes through commit, which runs the SQL write plus
 * any companion statements in one transaction on the file's worker, and only then applies the same
 * change to the table under the exclusive lock. open claims the file and fills the table from its
 * rows through load. guarded turns allocation failure into a VectorStore error throughout.
 */
#include "vector/flat_index.hpp"

#include <mutex>
#include <new>

#include <fmt/format.h>

#include "sqlite/statement.hpp"

namespace kova::vector {
namespace {

// The vector schema of a durable file; bump on any change to the tables.
constexpr int kSchemaVersion = 1;
// One row per entry. The id is stored as UUID text; rows are reloaded in rowid order, and INSERT
// OR REPLACE overwrites a row with the same id.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS memories ("
    "id TEXT PRIMARY KEY,"
    "vector BLOB NOT NULL,"
    "payload TEXT NOT NULL"
    ")";

// Allocation failure is the one way a table operation fails; the table is
// left as it was, so the error is reported and the index stays usable.
template <class F>
auto guarded(F&& f) -> Result<decltype(f())> {
  // A callable returning void yields an empty Result; any other return value is wrapped. Only
  // std::bad_alloc is caught, and every other exception propagates.
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::VectorStore, "out of memory");
  }
}

// What a change writes to the file, and then does to the table. Changes
// build these as named variables: GCC 12 destroys the captures of a lambda
// created inside a co_await expression twice.
using Write = std::function<Result<void>(sqlite3*)>;
using Apply = std::function<Result<void>()>;

// Used when an update names an id with no entry, both in memory and when the file's UPDATE changes
// zero rows.
KovaError not_found(const Uuid& id) { return KovaError(ErrorKind::NotFound, "vector entry " + id.to_string()); }

}  // namespace

// file_ stays null here, which puts every method on its in-memory path until open sets it.
FlatIndex::FlatIndex(DistanceMetric metric, internal::Isa isa) : table_(metric, isa) {}

asio::awaitable<Result<std::shared_ptr<FlatIndex>>> FlatIndex::open(std::shared_ptr<sqlite::Worker> file,
                                                                   DistanceMetric metric, internal::Isa isa) {
  // The index exists before the file is claimed, so load can fill its table. file_ is set first
  // because load's error messages use its path.
  auto index = std::make_shared<FlatIndex>(metric, isa);
  index->file_ = file;
  // (Built outside the co_await: GCC 12 destroys lambda captures in a
  // co_await expression twice.)
  std::function<Result<void>(sqlite3*)> load = [index](sqlite3* db) { return index->load(db); };
  auto claimed =
      co_await sqlite::claim_file(std::move(file), ErrorKind::VectorStore, "vector", kSchemaVersion, kSchema, std::move(load));
  // On failure the only reference to the new index is dropped, so the caller never sees a
  // half-loaded index.
  if (!claimed) co_return std::unexpected(claimed.error());
  co_return index;
}

// Holds the exclusive lock for the whole load. `vector` is one buffer reused for every row. The
// payload is parsed without exceptions, so bad JSON shows up as a discarded value. The first
// corrupt row, an SQLite step error or an allocation failure stops the load with an error naming
// the path.
Result<void> FlatIndex::load(sqlite3* db) {
  sqlite::Statement rows(db, "SELECT id, vector, payload FROM memories ORDER BY rowid");
  auto failed = [&](const std::string& message) {
    return fail(ErrorKind::VectorStore, fmt::format("{}: {}", file_->path(), message));
  };
  if (!rows.ok()) return failed(sqlite::last_error(db));
  std::unique_lock lock(mutex_);
  std::vector<float> vector;
  for (;;) {
    int rc = sqlite3_step(rows.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return failed(sqlite::last_error(db));
    auto id_text = sqlite::text_column(rows.get(), 0);
    auto id = id_text ? Uuid::parse(*id_text) : std::nullopt;
    // A NULL id reports as "NULL". Past this check id_text is known to be present, which later
    // messages rely on.
    if (!id) return failed("corrupt memory row: bad id " + id_text.value_or("NULL"));
    bool has_vector = sqlite::floats_column(rows.get(), 1, vector);
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 2));
    Json payload = text ? Json::parse(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 2))),
                                      nullptr, false)
                        : Json();
    if (!has_vector || !text || payload.is_discarded()) return failed("corrupt memory row " + *id_text);
    auto inserted = guarded([&] { table_.insert(*id, vector, std::move(payload)); });
    if (!inserted) return inserted;
  }
}

// The job captures shared_from_this, so the index outlives a caller that stops awaiting. apply
// runs only if the transaction committed, so a failing write or companion never reaches the table.
// The lock is taken on the worker thread after the commit, never across the co_await.
asio::awaitable<Result<void>> FlatIndex::commit(std::function<Result<void>(sqlite3*)> write, sqlite::Write also,
                                                std::function<Result<void>()> apply) {
  std::function<Result<bool>(sqlite3*)> job = [self = shared_from_this(), write = std::move(write),
                                               also = std::move(also), apply = std::move(apply)](sqlite3* db)
      -> Result<bool> {
    auto written = sqlite::transaction(db, ErrorKind::VectorStore, self->file_->path(), [&]() -> Result<void> {
      if (auto done = write(db); !done) return done;
      // An empty `also` adds nothing to the transaction.
      return also ? also(db) : Result<void>{};
    });
    if (!written) return std::unexpected(written.error());
    std::unique_lock lock(self->mutex_);
    if (auto applied = apply(); !applied) return std::unexpected(applied.error());
    return true;
  };
  auto done = co_await file_->run(std::move(job));
  if (!done) co_return std::unexpected(done.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> FlatIndex::insert(Uuid id, std::span<const float> vector, Json payload) {
  sqlite::Write none;
  co_return co_await insert(id, vector, std::move(payload), std::move(none));
}

asio::awaitable<Result<void>> FlatIndex::insert(Uuid id, std::span<const float> vector, Json payload,
                                                sqlite::Write also) {
  if (!file_) {
    std::unique_lock lock(mutex_);
    // In memory the change is applied at once, and any `also` passed in is not run.
    co_return guarded([&] { table_.insert(id, vector, std::move(payload)); });
  }
  // The job may outlive this frame (a runtime dropped mid-call), so it owns
  // copies of what it writes.
  auto row = std::make_shared<std::pair<std::vector<float>, Json>>(std::vector<float>(vector.begin(), vector.end()),
                                                                   std::move(payload));
  // The payload is serialized here, before the job runs, because `apply` later moves the Json out
  // of `row`.
  Write write = [this, id, row, text = to_compact_json(row->second)](sqlite3* db) -> Result<void> {
    sqlite::Statement insert(db, "INSERT OR REPLACE INTO memories (id, vector, payload) VALUES (?1, ?2, ?3)");
    if (!insert.ok() || !insert.bind(1, id.to_string()) || !insert.bind_floats(2, row->first) ||
        !insert.bind(3, text) || !insert.run()) {
      return fail(ErrorKind::VectorStore, fmt::format("{}: {}", file_->path(), sqlite::last_error(db)));
    }
    return {};
  };
  // Moving row->second is sound because apply runs at most once, after the write.
  Apply apply = [this, id, row] { return guarded([&] { table_.insert(id, row->first, std::move(row->second)); }); };
  co_return co_await commit(std::move(write), std::move(also), std::move(apply));
}

asio::awaitable<Result<std::vector<VectorSearchResult>>> FlatIndex::search(
    std::span<const float> query, std::size_t limit, const MemoryFilter* filter) {
  // No suspension happens while the shared lock is held; the coroutine completes before returning.
  std::shared_lock lock(mutex_);
  co_return guarded([&] { return table_.search(query, limit, filter); });
}

asio::awaitable<Result<std::vector<VectorSearchResult>>> FlatIndex::text_search(std::string query,
                                                                                  std::size_t limit,
                                                                                  const MemoryFilter* filter) {
  std::shared_lock lock(mutex_);
  co_return guarded([&] { return table_.text_search(query, limit, filter); });
}

asio::awaitable<Result<std::vector<VectorSearchResult>>> FlatIndex::hybrid_search(
    std::span<const float> query_vector, std::string query, std::size_t limit, std::size_t depth, std::size_t rrf_k,
    const MemoryFilter* filter) {
  std::shared_lock lock(mutex_);
  co_return guarded([&] { return table_.hybrid_search(query_vector, query, limit, depth, rrf_k, filter); });
}

asio::awaitable<Result<void>> FlatIndex::remove(Uuid id) {
  sqlite::Write none;
  co_return co_await remove(id, std::move(none));
}

asio::awaitable<Result<void>> FlatIndex::remove(Uuid id, sqlite::Write also) {
  if (!file_) {
    std::unique_lock lock(mutex_);
    co_return guarded([&] { table_.remove(id); });
  }
  Write write = [this, id](sqlite3* db) -> Result<void> {
    sqlite::Statement row(db, "DELETE FROM memories WHERE id = ?1");
    if (!row.ok() || !row.bind(1, id.to_string()) || !row.run()) {
      return fail(ErrorKind::VectorStore, fmt::format("{}: {}", file_->path(), sqlite::last_error(db)));
    }
    return {};
  };
  Apply apply = [this, id] { return guarded([&] { table_.remove(id); }); };
  co_return co_await commit(std::move(write), std::move(also), std::move(apply));
}

asio::awaitable<Result<void>> FlatIndex::update(Uuid id, std::optional<std::span<const float>> vector,
                                                std::optional<Json> payload) {
  sqlite::Write none;
  co_return co_await update(id, vector, std::move(payload), std::move(none));
}

asio::awaitable<Result<void>> FlatIndex::update(Uuid id, std::optional<std::span<const float>> vector,
                                                std::optional<Json> payload, sqlite::Write also) {
  if (!file_) {
    std::unique_lock lock(mutex_);
    // table_.update reports whether the id existed; false becomes a NotFound error.
    auto found = guarded([&] { return table_.update(id, vector, std::move(payload)); });
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::unexpected(not_found(id));
    co_return Result<void>{};
  }
  // Owned copies, as in insert().
  std::optional<std::vector<float>> new_vector;
  // Copies are taken because the span may point into a caller's buffer that is gone by the time
  // the job runs on the worker.
  if (vector) new_vector.emplace(vector->begin(), vector->end());
  std::optional<std::string> text;
  if (payload) text = to_compact_json(*payload);
  auto change = std::make_shared<std::pair<std::optional<std::vector<float>>, std::optional<Json>>>(
      std::move(new_vector), std::move(payload));
  Write write = [this, id, change, text](sqlite3* db) -> Result<void> {
    // coalesce keeps a stored column whose parameter is null. ?2 is bound null for an absent
    // vector, and an absent payload leaves `text` empty, so only the given parts change.
    sqlite::Statement row(db,
                          "UPDATE memories SET vector = coalesce(?2, vector), payload = coalesce(?3, payload) "
                          "WHERE id = ?1");
    bool bound = row.ok() && row.bind(1, id.to_string()) &&
                 (change->first ? row.bind_floats(2, *change->first) : row.bind_null(2)) && row.bind(3, text);
    if (!bound || !row.run()) {
      return fail(ErrorKind::VectorStore, fmt::format("{}: {}", file_->path(), sqlite::last_error(db)));
    }
    // Zero changed rows means no such id. Failing here aborts the transaction, so apply never
    // runs.
    if (sqlite3_changes(db) == 0) return std::unexpected(not_found(id));
    return {};
  };
  // The row exists in the file, so it exists in the table, which follows
  // the file in commit order.
  Apply apply = [this, id, change]() -> Result<void> {
    std::optional<std::span<const float>> v;
    if (change->first) v = std::span<const float>(*change->first);
    auto found = guarded([&] { return table_.update(id, v, std::move(change->second)); });
    if (!found) return std::unexpected(found.error());
    return {};
  };
  co_return co_await commit(std::move(write), std::move(also), std::move(apply));
}

asio::awaitable<Result<std::optional<std::pair<std::vector<float>, Json>>>> FlatIndex::get(Uuid id) {
  std::shared_lock lock(mutex_);
  // Returns a copy of the vector and payload, or an empty optional when the id is absent.
  co_return guarded([&] { return table_.get(id); });
}

asio::awaitable<Result<std::vector<std::pair<Uuid, Json>>>> FlatIndex::list(
    const MemoryFilter* filter, std::optional<std::size_t> limit) {
  std::shared_lock lock(mutex_);
  co_return guarded([&] { return table_.list(filter, limit); });
}

asio::awaitable<Result<void>> FlatIndex::reset() {
  sqlite::Write none;
  co_return co_await reset(std::move(none));
}

asio::awaitable<Result<void>> FlatIndex::reset(sqlite::Write also) {
  // Defined once, then used directly in memory and as the post-commit step with a file.
  Apply apply = [this]() -> Result<void> {
    table_.reset();
    return {};
  };
  if (!file_) {
    std::unique_lock lock(mutex_);
    co_return apply();
  }
  Write write = [this](sqlite3* db) -> Result<void> {
    // Clears every row but keeps the table and schema, so the file stays claimable.
    if (auto done = sqlite::exec(db, "DELETE FROM memories"); !done) {
      return fail(ErrorKind::VectorStore, fmt::format("{}: {}", file_->path(), done.error()));
    }
    return {};
  };
  co_return co_await commit(std::move(write), std::move(also), std::move(apply));
}

std::size_t FlatIndex::size() const {
  std::shared_lock lock(mutex_);
  return table_.size();
}

}  // namespace kova::vector
