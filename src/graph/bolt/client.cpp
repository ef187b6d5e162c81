#include "graph/bolt/client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/backoff.hpp"

namespace kova::graph::bolt {

Client::Client(asio::any_io_executor executor, BoltConfig config)
    : executor_(std::move(executor)), config_(std::move(config)) {}

asio::awaitable<std::expected<std::shared_ptr<Client>, std::string>> Client::connect(asio::any_io_executor executor,
                                                                                     BoltConfig config) {
  auto client = std::make_shared<Client>(executor, std::move(config));
  auto first = co_await Connection::open(executor, client->config_);
  if (!first) co_return std::unexpected(first.error());
  client->give_back(std::move(*first));
  co_return client;
}

std::unique_ptr<Connection> Client::take_idle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  auto connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void Client::give_back(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

namespace {

// The server rolled the statement back and asks for it again (a deadlock
// between concurrent MERGEs, a leader switch): safe to send it once more.
bool transient(const std::expected<Rows, std::string>& rows) {
  return !rows && rows.error().starts_with("Neo.TransientError.");
}

}  // namespace

asio::awaitable<std::expected<Rows, std::string>> Client::run(std::string statement, Map parameters, bool want_rows) {
  for (int attempt = 0;; ++attempt) {
    auto rows = co_await run_once(statement, parameters, want_rows);
    if (!transient(rows) || attempt + 1 >= kMaxAttempts) co_return rows;
    // 10 ms doubled per attempt, drawn from its upper half, so that the
    // statements that deadlocked do not meet again.
    asio::steady_timer timer(executor_, runtime::backoff(attempt, std::chrono::milliseconds(10),
                                                         std::chrono::milliseconds(80)));
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<std::expected<Rows, std::string>> Client::run_once(const std::string& statement, const Map& parameters,
                                                                   bool want_rows) {
  for (;;) {
    std::unique_ptr<Connection> connection = take_idle();
    const bool pooled = connection != nullptr;
    if (!pooled) {
      auto opened = co_await Connection::open(executor_, config_);
      if (!opened) co_return std::unexpected(opened.error());
      connection = std::move(*opened);
    }
    connection->hand_out();
    auto rows = co_await connection->run(statement, parameters, want_rows);
    if (connection->usable()) {
      give_back(std::move(connection));
    } else if (!rows && pooled && connection->untouched()) {
      continue;  // the server had closed it while it sat in the pool
    }
    co_return rows;
  }
}

}  // namespace kova::graph::bolt
