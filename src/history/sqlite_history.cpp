/*
 * Implements the audit trail on SQLite. Each public method packs its statements into a job that
 * the sqlite::Worker runs against its connection, and suspends until the job's result comes back.
 * open runs the schema job before any store exists, so every later job can rely on the table and
 * index being there. add_events inserts each row and then reads back its created_at, because that
 * value comes from the column default and not from the caller. event_write and reset_write give
 * another store the same insert and delete as sqlite::Write values to run inside its own
 * transaction. Every failure inside a job becomes a Sqlite error of the form Error("message").
 */
#include "history/sqlite_history.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/timestamp.hpp"
#include "sqlite/statement.hpp"

namespace kova::history {
namespace {

using sqlite::Statement;

// Both statements run in one exec, and IF NOT EXISTS leaves an existing file's rows alone.
// created_at is a UTC stamp with whole seconds, so rows written in the same second tie on it. The
// index serves get_history's lookup by memory_id.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS memory_history ("
    "id TEXT PRIMARY KEY,"
    "memory_id TEXT NOT NULL,"
    "old_value TEXT,"
    "new_value TEXT,"
    "action TEXT NOT NULL,"
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_history_memory_id ON memory_history(memory_id);";

// created_at is left out so that the column default stamps the row; an absent old or new value is
// stored as NULL, which is how get_history reads it back.
constexpr const char* kInsert =
    "INSERT INTO memory_history (id, memory_id, old_value, new_value, action)"
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// Fetches the stamp of the row just inserted, found by the id made for it in add_events.
constexpr const char* kSelectCreatedAt = "SELECT created_at FROM memory_history WHERE id = ?1";

// Equal timestamps fall back to insertion order, so the rows of one second
// come back in the order they were written.
constexpr const char* kSelectHistory =
    "SELECT id, memory_id, old_value, new_value, action, created_at\n"
    "FROM memory_history\n"
    "WHERE memory_id = ?1\n"
    "ORDER BY created_at ASC, rowid ASC";

// The job form of a failure inside SQLite: Error("<message>").
KovaError job_error(std::string_view message) {
  return KovaError(ErrorKind::Sqlite, fmt::format("Error(\"{}\")", message));
}

// Reads the connection's latest message, so it must be called before another statement on `db`
// replaces it.
KovaError job_error(sqlite3* db) { return job_error(sqlite3_errmsg(db)); }

// Column `index` as text; NULL is absent when `optional`, and any other
// type is an error.
Result<std::optional<std::string>> text_column(sqlite3_stmt* stmt, int index, bool optional) {
  int type = sqlite3_column_type(stmt, index);
  // NULL is accepted only for optional columns; a NULL in a required column falls through to the
  // type error below.
  if (type == SQLITE_NULL && optional) return std::optional<std::string>();
  if (type != SQLITE_TEXT) {
    // Indexed by SQLite's type codes, INTEGER 1 through NULL 5, so slot 0 is never used. Example:
    // a BLOB in old_value gives "column 2 (old_value) holds BLOB, expected text".
    static constexpr const char* kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    return std::unexpected(job_error(fmt::format("column {} ({}) holds {}, expected text", index,
                                                 sqlite3_column_name(stmt, index), kTypes[type])));
  }
  // Only reached for a TEXT column.
  return sqlite::text_column(stmt, index);
}

// Matching is exact and case-sensitive: "add", "NONE" or any other text maps to None instead of
// failing, so odd rows still read.
MemoryAction action_of(const std::string& text) {
  if (text == "ADD") return MemoryAction::Add;
  if (text == "UPDATE") return MemoryAction::Update;
  if (text == "DELETE") return MemoryAction::Delete;
  return MemoryAction::None;
}

// Prepares a new statement on every call. The chain stops at the first prepare, bind or step that
// fails, and the error text is then the connection's latest message.
Result<void> insert_row(sqlite3* db, const std::string& id_text, const std::string& memory_text,
                        const std::optional<std::string>& old_value, const std::optional<std::string>& new_value,
                        const std::string& action_text) {
  Statement insert(db, kInsert);
  if (!insert.ok() || !insert.bind(1, id_text) || !insert.bind(2, memory_text) || !insert.bind(3, old_value) ||
      !insert.bind(4, new_value) || !insert.bind(5, action_text) || !insert.run()) {
    return std::unexpected(job_error(db));
  }
  return {};
}

// Shared by reset and reset_write; the table and index stay.
Result<void> delete_rows(sqlite3* db) {
  if (auto done = sqlite::exec(db, "DELETE FROM memory_history"); !done) return std::unexpected(job_error(done.error()));
  return {};
}

}  // namespace

// Private, so open is the only way to get a store, and the schema job has always run first.
SqliteHistory::SqliteHistory(std::shared_ptr<sqlite::Worker> worker) : worker_(std::move(worker)) {}

SqliteHistory::~SqliteHistory() = default;

asio::awaitable<Result<std::shared_ptr<SqliteHistory>>> SqliteHistory::open(std::string db_path) {
  co_return co_await open(sqlite::Worker::start(std::move(db_path)));
}

asio::awaitable<Result<std::shared_ptr<SqliteHistory>>> SqliteHistory::open(std::shared_ptr<sqlite::Worker> worker) {
  // The bool result carries nothing; the job only needs a result type that can hold the error.
  std::function<Result<bool>(sqlite3*)> job = [](sqlite3* db) -> Result<bool> {
    if (auto done = sqlite::exec(db, kSchema); !done) return std::unexpected(job_error(done.error()));
    return true;
  };
  auto schema = co_await worker->run(std::move(job));
  if (!schema) co_return std::unexpected(schema.error());
  // Built with new because make_shared cannot reach the private constructor.
  co_return std::shared_ptr<SqliteHistory>(new SqliteHistory(std::move(worker)));
}

asio::awaitable<Result<MemoryEvent>> SqliteHistory::add_event(Uuid memory_id, std::optional<std::string> old_value,
                                                              std::optional<std::string> new_value,
                                                              MemoryAction action) {
  // A batch of one row. add_events stops at the first failure, so without an error events holds
  // exactly this row.
  std::vector<NewEvent> rows;
  rows.push_back({memory_id, std::move(old_value), std::move(new_value), action});
  Appended appended = co_await add_events(std::move(rows));
  if (appended.error) co_return std::unexpected(std::move(*appended.error));
  co_return std::move(appended.events.front());
}

asio::awaitable<SqliteHistory::Appended> SqliteHistory::add_events(std::vector<NewEvent> rows) {
  std::vector<MemoryEvent> events;
  events.reserve(rows.size());
  for (NewEvent& row : rows) {
    // The ids are made here, before the job. created_at stays empty until the row has been read
    // back.
    events.push_back({new_memory_id(), row.memory_id, std::move(row.old_value), std::move(row.new_value), row.action, ""});
  }
  // The job owns the rows (it may outlive this frame) and hands back those
  // it stored, with their created_at. (Built outside the co_await: GCC 12
  // destroys lambda captures in a co_await expression twice.)
  std::function<Result<Appended>(sqlite3*)> job = [events = std::move(events)](sqlite3* db) mutable -> Result<Appended> {
    Appended appended;
    // Prepared once for the whole batch and reset before each use.
    Statement select(db, kSelectCreatedAt);
    for (MemoryEvent& event : events) {
      std::string id_text = event.id.to_string();
      auto inserted = insert_row(db, id_text, event.memory_id.to_string(), event.old_value, event.new_value,
                                 std::string(to_string(event.action)));
      // The batch stops at the first failure. Rows stored before it stay stored and are returned
      // with the error, later rows are not tried, and nothing is rolled back.
      if (!inserted) {
        appended.error = inserted.error();
        break;
      }
      sqlite3_reset(select.get());
      if (!select.ok() || !select.bind(1, id_text) || sqlite3_step(select.get()) != SQLITE_ROW) {
        appended.error = job_error(db);
        break;
      }
      auto text = text_column(select.get(), 0, false);
      if (!text) {
        appended.error = text.error();
        break;
      }
      // created_at is read as required text, so the optional always holds a value here.
      event.created_at = std::move(**text);
      appended.events.push_back(std::move(event));
    }
    return appended;
  };
  auto appended = co_await worker_->run(std::move(job));
  // The worker could not run the job at all (for example "ConnectionClosed"), so no row is
  // reported as stored.
  if (!appended) co_return Appended{{}, std::move(appended.error())};
  co_return std::move(*appended);
}

// Everything the insert needs is built now. Unlike add_event, the write does not read back
// created_at.
sqlite::Write SqliteHistory::event_write(Uuid memory_id, std::optional<std::string> old_value,
                                         std::optional<std::string> new_value, MemoryAction action) {
  return [id_text = new_memory_id().to_string(), memory_text = memory_id.to_string(), old_value = std::move(old_value),
          new_value = std::move(new_value), action_text = std::string(to_string(action))](sqlite3* db) {
    return insert_row(db, id_text, memory_text, old_value, new_value, action_text);
  };
}

sqlite::Write SqliteHistory::reset_write() { return delete_rows; }

asio::awaitable<Result<std::vector<MemoryEvent>>> SqliteHistory::get_history(Uuid memory_id) {
  // memory_text is captured by value, so the job holds no reference into this frame.
  std::function<Result<std::vector<MemoryEvent>>(sqlite3*)> job =
      [memory_text = memory_id.to_string()](sqlite3* db) -> Result<std::vector<MemoryEvent>> {
        Statement select(db, kSelectHistory);
        if (!select.ok() || !select.bind(1, memory_text)) return std::unexpected(job_error(db));
        std::vector<MemoryEvent> events;
        // Steps until SQLITE_DONE. Any other code ends the read, and the rows gathered so far are
        // discarded.
        for (;;) {
          int rc = sqlite3_step(select.get());
          if (rc == SQLITE_DONE) break;
          if (rc != SQLITE_ROW) return std::unexpected(job_error(db));
          // Columns 2 and 3 (old and new value) may be NULL. The other four must be text, so their
          // optionals are set when they are dereferenced below.
          std::optional<std::string> columns[6];
          for (int i = 0; i < 6; ++i) {
            auto column = text_column(select.get(), i, i == 2 || i == 3);
            if (!column) return std::unexpected(column.error());
            columns[i] = std::move(*column);
          }
          // An id that does not parse becomes the nil Uuid instead of failing the read.
          events.push_back({Uuid::parse(*columns[0]).value_or(Uuid{}), Uuid::parse(*columns[1]).value_or(Uuid{}),
                            std::move(columns[2]), std::move(columns[3]), action_of(*columns[4]),
                            std::move(*columns[5])});
        }
        return events;
      };
  co_return co_await worker_->run(std::move(job));
}

asio::awaitable<Result<void>> SqliteHistory::remove_events(std::vector<Uuid> event_ids) {
  std::function<Result<bool>(sqlite3*)> job = [event_ids = std::move(event_ids)](sqlite3* db) -> Result<bool> {
    // One statement for all ids, reset before each. An id with no row still steps to DONE, so
    // unknown ids are not an error. Ids deleted before a failure stay deleted.
    Statement remove(db, "DELETE FROM memory_history WHERE id = ?1");
    for (const Uuid& id : event_ids) {
      sqlite3_reset(remove.get());
      if (!remove.ok() || !remove.bind(1, id.to_string()) || sqlite3_step(remove.get()) != SQLITE_DONE) {
        return std::unexpected(job_error(db));
      }
    }
    return true;
  };
  auto done = co_await worker_->run(std::move(job));
  if (!done) co_return std::unexpected(done.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> SqliteHistory::reset() {
  // The same delete as reset_write, run as a job of its own.
  std::function<Result<bool>(sqlite3*)> job = [](sqlite3* db) -> Result<bool> {
    if (auto done = delete_rows(db); !done) return std::unexpected(done.error());
    return true;
  };
  auto done = co_await worker_->run(std::move(job));
  if (!done) co_return std::unexpected(done.error());
  co_return Result<void>{};
}

}  // namespace kova::history
