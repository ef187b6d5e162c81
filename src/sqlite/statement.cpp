/*
 * Wraps SQLite for the stores: a prepared statement that owns its handle, typed binds and column
 * readers, and exec and error helpers. Files are claimed in steps: check_file refuses foreign or
 * newer files, and tells a fresh file from one already holding this component. claim_file then
 * loads existing data and calls prepare_file, which sets the journal and writes the schema,
 * version row and application id in one transaction. transaction wraps any body in BEGIN IMMEDIATE
 * and COMMIT, rolling back on failure.
 */
#include "sqlite/statement.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace kova::sqlite {
namespace {

// "Kova" in ASCII: marks a file as ours in its header.
constexpr std::int64_t kApplicationId = 0x4B6F7661;

// What Kova may find in a file it has not marked yet: an audit history
// written before durable stores existed.
constexpr const char* kForeignTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('memory_history')"
    " AND name NOT LIKE 'sqlite_%' LIMIT 1";

// Reads the first column of the first row; a query that yields no row gives 0.
Outcome<std::int64_t> single_integer(sqlite3* db, const char* sql) {
  Statement stmt(db, sql);
  if (!stmt.ok()) return std::unexpected(last_error(db));
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt.get(), 0);
  if (rc == SQLITE_DONE) return 0;
  return std::unexpected(last_error(db));
}

}  // namespace

// The prepare result is kept for ok(); sqlite3_finalize accepts a null statement, so the
// destructor needs no check after a failed prepare.
Statement::Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }

Statement::~Statement() { sqlite3_finalize(stmt_); }

// nullopt binds NULL, which stays distinct from an empty string.
bool Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

bool Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length means the view need not
  // be terminated.
  return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Statement::bind(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }

bool Statement::bind_floats(int index, std::span<const float> values) {
  static_assert(std::endian::native == std::endian::little, "vectors are stored as little-endian float32");
  // An empty vector is an empty blob, not NULL (which a null data pointer would bind).
  if (values.empty()) return sqlite3_bind_zeroblob(stmt_, index, 0) == SQLITE_OK;
  return sqlite3_bind_blob64(stmt_, index, values.data(), values.size_bytes(), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Statement::bind_null(int index) { return sqlite3_bind_null(stmt_, index) == SQLITE_OK; }

// Steps past any rows and discards them; true only once the statement reports SQLITE_DONE.
bool Statement::run() {
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

std::optional<std::string> text_column(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::nullopt;
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

std::optional<std::vector<float>> floats_column(sqlite3_stmt* stmt, int index) {
  std::vector<float> values;
  if (!floats_column(stmt, index, values)) return std::nullopt;
  return values;
}

// Returns false only for NULL; an empty blob gives an empty vector. Trailing bytes short of a
// float are dropped, so a 10-byte blob gives 2 floats.
bool floats_column(sqlite3_stmt* stmt, int index, std::vector<float>& out) {
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return false;
  const void* data = sqlite3_column_blob(stmt, index);
  auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
  out.resize(bytes / sizeof(float));
  // A copy, as the blob need not be aligned for floats.
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(float));
  return true;
}

Outcome<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  // Prefers the message sqlite3_exec wrote, else the connection's, then frees SQLite's copy.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::string last_error(sqlite3* db) { return sqlite3_errmsg(db); }

// Returns false for a file without the marker and without foreign tables, or for a marked file
// lacking a row for `component`; returns true when that row exists. For example, a stored 1 read
// with version 2 gives true, but a stored 3 gives an error.
Outcome<bool> check_file(sqlite3* db, std::string_view component, int version) {
  auto application = single_integer(db, "PRAGMA application_id");
  if (!application) return std::unexpected(application.error());
  if (*application != kApplicationId) {
    if (*application != 0) return std::unexpected("not a Kova file (another application's database)");
    Statement foreign(db, kForeignTables);
    if (!foreign.ok()) return std::unexpected(last_error(db));
    int rc = sqlite3_step(foreign.get());
    if (rc == SQLITE_ROW) {
      return std::unexpected(fmt::format("not a Kova file (it holds a table \"{}\")",
                                         text_column(foreign.get(), 0).value_or("")));
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error(db));
    return false;
  }
  Statement stored(db, "SELECT version FROM kova_schema WHERE component = ?1");
  if (!stored.ok()) return std::unexpected(last_error(db));
  if (!stored.bind(1, component)) return std::unexpected(last_error(db));
  int rc = sqlite3_step(stored.get());
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return std::unexpected(last_error(db));
  std::int64_t found = sqlite3_column_int64(stored.get(), 0);
  if (found > version) {
    return std::unexpected(fmt::format("written by a newer Kova ({} schema version {}; this one reads up to {})",
                                       component, found, version));
  }
  return true;
}

// BEGIN IMMEDIATE takes the write lock before the body runs. A failing body's error is returned as
// it is, while a failed begin or commit is wrapped with `where` and `kind`.
Result<void> transaction(sqlite3* db, ErrorKind kind, std::string_view where,
                         const std::function<Result<void>()>& body) {
  auto failed = [&](const std::string& message) { return fail(kind, fmt::format("{}: {}", where, message)); };
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return failed(begun.error());
  auto outcome = body();
  if (!outcome) {
    (void)exec(db, "ROLLBACK");
    return outcome;
  }
  if (auto committed = exec(db, "COMMIT"); !committed) {
    (void)exec(db, "ROLLBACK");
    return failed(committed.error());
  }
  return {};
}

asio::awaitable<Result<void>> claim_file(std::shared_ptr<Worker> file, ErrorKind kind, std::string component,
                                         int version, const char* schema,
                                         std::function<Result<void>(sqlite3*)> load) {
  // The job copies what it needs, the path included, since it runs on the file's worker after this
  // frame suspends.
  std::function<Result<bool>(sqlite3*)> job = [=, path = file->path()](sqlite3* db) -> Result<bool> {
    auto failed = [&](const std::string& message) { return fail(kind, fmt::format("{}: {}", path, message)); };
    auto present = check_file(db, component, version);
    if (!present) return failed(present.error());
    if (*present) {
      // Existing data is loaded before prepare_file, and load's own error is passed through
      // unwrapped.
      if (auto loaded = load(db); !loaded) return std::unexpected(loaded.error());
    }
    if (auto prepared = prepare_file(db, component, version, schema); !prepared) return failed(prepared.error());
    return true;
  };
  auto claimed = co_await file->run(std::move(job));
  if (claimed) co_return Result<void>{};
  // The worker reports its own open failures as SQLite's; name the store.
  if (claimed.error().kind() != kind) co_return fail(kind, claimed.error().payload());
  co_return std::unexpected(claimed.error());
}

// The journal mode is set before BEGIN, since SQLite refuses to change it inside a transaction.
Outcome<void> prepare_file(sqlite3* db, std::string_view component, int version, const char* schema) {
  // WAL with full syncs: one sync per commit, and a commit that returned
  // survives a crash of the process.
  if (auto wal = exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"); !wal) return wal;
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
  auto written = [&]() -> Outcome<void> {
    if (auto tables = exec(db, schema); !tables) return tables;
    if (auto meta = exec(db, "CREATE TABLE IF NOT EXISTS kova_schema ("
                             "component TEXT PRIMARY KEY, version INTEGER NOT NULL)");
        !meta) {
      return meta;
    }
    // INSERT OR IGNORE keeps a version already stored, so a file claimed before is not relabelled
    // with this version.
    Statement row(db, "INSERT OR IGNORE INTO kova_schema (component, version) VALUES (?1, ?2)");
    if (!row.ok() || !row.bind(1, component) || !row.bind(2, std::int64_t{version}) || !row.run()) {
      return std::unexpected(last_error(db));
    }
    // The marker is written last, so a failure in any earlier step rolls back without leaving the
    // file marked.
    return exec(db, fmt::format("PRAGMA application_id = {}", kApplicationId).c_str());
  }();
  if (!written) {
    (void)exec(db, "ROLLBACK");
    return written;
  }
  return exec(db, "COMMIT");
}

}  // namespace kova::sqlite
