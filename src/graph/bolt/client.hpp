// A Bolt client for one server: a small pool of connections, so that
// concurrent engine calls do not wait on one socket. Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "graph/bolt/connection.hpp"

namespace kova::graph::bolt {

class Client {
 public:
  // Opens a first connection, so that a wrong address or password is found
  // here rather than at the first statement.
  static asio::awaitable<std::expected<std::shared_ptr<Client>, std::string>> connect(asio::any_io_executor executor,
                                                                                      BoltConfig config);

  // Runs one auto-committed statement on a free connection (a new one when
  // none is free). A broken connection is dropped, never reused; a pooled
  // one found dead before it answered anything is replaced and the
  // statement sent again. A transient server error (Neo.TransientError.*,
  // such as a deadlock between concurrent writes) is retried up to four
  // times after short random waits.
  asio::awaitable<std::expected<Rows, std::string>> run(std::string statement, Map parameters, bool want_rows);

  Client(asio::any_io_executor executor, BoltConfig config);

 private:
  static constexpr std::size_t kMaxIdle = 8;
  static constexpr int kMaxAttempts = 5;

  const asio::any_io_executor executor_;
  const BoltConfig config_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<Connection>> idle_;

  asio::awaitable<std::expected<Rows, std::string>> run_once(const std::string& statement, const Map& parameters,
                                                             bool want_rows);
  std::unique_ptr<Connection> take_idle();
  void give_back(std::unique_ptr<Connection> connection);
};

}  // namespace kova::graph::bolt
