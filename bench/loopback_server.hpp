// A minimal HTTP/1.1 server on a loopback port for the benchmarks: every
// POST body goes to `respond`, whose text is sent back as a 200 JSON reply.
// Fast enough that the client, not the server, is what gets measured.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/config.hpp"

namespace kova::bench {

using Respond = std::function<std::string(const std::string& body)>;

inline asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Respond respond) {
  asio::streambuf buffer;
  try {
    for (;;) {
      std::size_t end = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + end);
      buffer.consume(end);
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      }
      if (buffer.size() < length) {
        co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()), asio::use_awaitable);
      }
      std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
      buffer.consume(length);
      std::string reply = respond(body);
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(reply.size()) + "\r\n\r\n" + reply;
      co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The client closed the connection.
  }
}

inline asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Respond respond) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), respond), asio::detached);
  }
}

// Listens on a free loopback port of `context`; returns the port. The
// acceptor must outlive the context's run.
inline int listen(asio::io_context& context, asio::ip::tcp::acceptor& acceptor, Respond respond) {
  acceptor = asio::ip::tcp::acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(context, accept_loop(acceptor, std::move(respond)), asio::detached);
  return acceptor.local_endpoint().port();
}

// The member of an embeddings reply holding one fixed vector of `dims` values.
inline std::string fixed_embedding_json(std::size_t dims) {
  std::string json = "{\"embedding\":[";
  for (std::size_t i = 0; i < dims; ++i) json += (i ? "," : "") + std::to_string((i % 7) * 0.01 + 0.001);
  return json + "]}";
}

// Answers an embeddings request with `embedding_json` once per input text.
inline Respond fixed_embeddings(std::string embedding_json) {
  return [embedding_json = std::move(embedding_json)](const std::string& body) {
    std::size_t inputs = nlohmann::json::parse(body)["input"].size();
    std::string reply = "{\"data\":[";
    for (std::size_t i = 0; i < inputs; ++i) reply += (i ? "," : "") + embedding_json;
    return reply + "]}";
  };
}

// An engine configuration whose models are the loopback server on `port`,
// with history in memory.
inline MemoryEngineConfig loopback_engine_config(int port) {
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  MemoryEngineConfig config;
  config.embedding.base_url = base;
  config.llm.base_url = base;
  config.history.db_path = ":memory:";
  return config;
}

}  // namespace kova::bench
