// A thin RAII layer over SQLite statements, transactions and the identity
// check of the files that Kova's durable stores own. Every call runs on a
// Worker's thread; failures carry SQLite's message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "sqlite/worker.hpp"

namespace kova::sqlite {

template <class T>
using Outcome = std::expected<T, std::string>;

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

  // Each returns whether SQLite accepted the value.
  bool bind(int index, const std::optional<std::string>& text);
  bool bind(int index, std::string_view text);
  bool bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  bool bind(int index, std::int64_t value);
  bool bind_floats(int index, std::span<const float> values);  // little-endian float32 blob
  bool bind_null(int index);

  // Steps to the end; false on any failure.
  bool run();

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Column readers; a NULL column is absent.
std::optional<std::string> text_column(sqlite3_stmt* stmt, int index);
std::optional<std::vector<float>> floats_column(sqlite3_stmt* stmt, int index);
// The same into `out`, reusing its storage; false for NULL.
bool floats_column(sqlite3_stmt* stmt, int index, std::vector<float>& out);

// Runs `sql` (several statements allowed).
Outcome<void> exec(sqlite3* db, const char* sql);

// The connection's last message.
std::string last_error(sqlite3* db);

// Runs `body` between BEGIN IMMEDIATE and COMMIT, rolling back when it
// fails. SQLite's own failures become `kind` errors prefixed with `where`.
Result<void> transaction(sqlite3* db, ErrorKind kind, std::string_view where,
                         const std::function<Result<void>()>& body);

// Claims the connection's file for `component` (such as "vector") at schema
// `version`. Reads first and writes only when every check passes, so a file
// that is refused is never modified:
// - a file that is not a database, or is corrupt, is refused;
// - a file that is not Kova's (another application id, or tables Kova did
//   not create) is refused;
// - a file whose `component` schema is newer than `version` is refused.
// Returns whether the component's tables already existed. Then
// prepare_file() writes: WAL journal, full syncs, `schema`, the version row.
Outcome<bool> check_file(sqlite3* db, std::string_view component, int version);
Outcome<void> prepare_file(sqlite3* db, std::string_view component, int version, const char* schema);

// The two in turn on `file`'s worker, for a store that loads its rows in
// between: `load` runs only when the component's tables exist. Every
// failure, the worker's own included, is a `kind` error naming the path.
asio::awaitable<Result<void>> claim_file(std::shared_ptr<Worker> file, ErrorKind kind, std::string component,
                                         int version, const char* schema,
                                         std::function<Result<void>(sqlite3*)> load);

}  // namespace kova::sqlite
