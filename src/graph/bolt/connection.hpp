// One Bolt connection to a Neo4j server: the handshake (5.8 down to 5.0,
// else 4.4), authentication, and auto-committed statements with their rows.
// Runs on the caller's executor and never blocks a thread. Not for
// concurrent use: the client's pool hands each connection to one
// statement at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "graph/bolt/packstream.hpp"

namespace kova::graph::bolt {

struct BoltConfig {
  std::string host;
  std::string port = "7687";
  bool tls = false;
  bool verify_certificate = true;  // "+ssc" schemes accept any certificate
  std::string user;
  std::string password;                // empty user and password: no authentication
  std::optional<std::string> database;  // the server's default when absent
};

// "bolt://", "neo4j://" (plain), "bolt+s://", "neo4j+s://" (TLS) and
// "bolt+ssc://", "neo4j+ssc://" (TLS without certificate checks), a host
// and an optional port (7687). Anything else is an error text.
std::expected<BoltConfig, std::string> parse_bolt_uri(const std::string& uri);

// The rows of one statement. `fetch_error` is set when the server failed
// while rows were being sent: the rows before it are kept.
struct Rows {
  std::vector<std::string> columns;
  std::vector<List> records;
  std::optional<std::string> fetch_error;

  // The value of `column` in `record`, or null when there is none.
  const Value* at(const List& record, std::string_view column) const;
};

class Connection {
 public:
  // Connects, shakes hands and logs in. Errors are texts, the server's
  // failure code and message included.
  static asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> open(asio::any_io_executor executor,
                                                                                       const BoltConfig& config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `statement` in its own transaction and reads all its rows (or
  // discards them when `want_rows` is false). A server failure is returned
  // as "<code>: <message>" and the connection is reset for the next use.
  asio::awaitable<std::expected<Rows, std::string>> run(const std::string& statement, Map parameters, bool want_rows);

  // False once an I/O error or a protocol violation has been seen; such a
  // connection must be dropped.
  bool usable() const;
  // True while nothing has been received on this connection since it was
  // last handed out: a failure then means the statement never reached a
  // live server, so it may be sent again on another connection.
  bool untouched() const;
  void hand_out();

  std::uint8_t major_version() const;
  std::uint8_t minor_version() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::graph::bolt
