#include "graph/bolt/client.hpp"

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

asio::awaitable<std::expected<Rows, std::string>> Client::run(std::string statement, Map parameters, bool want_rows) {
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
