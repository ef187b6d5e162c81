// Test support: starts tests/support/fake_services.py on a free loopback
// port for the life of the object, and talks to its control endpoints.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kova::testing {

class FakeServices {
 public:
  FakeServices();
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // "http://127.0.0.1:<port>" + `path`.
  std::string url(std::string_view path = "") const;

  // Queues the next reply of `kind` ("chat", "embeddings" or "rerank"),
  // sent with `headers` (an object of names and values), given only to a
  // request whose body contains `match` (any request when empty). A held
  // reply is sent only after release().
  void reply(std::string_view kind, int status, const Json& body, int delay_ms = 0, bool hold = false,
             const Json& headers = Json::object(), std::string_view match = "");
  // A chat reply with `content`, given only to a request whose body contains
  // `match` (any request when empty).
  void chat(std::string_view content, std::string_view match = "");
  // The same with a body sent as raw bytes.
  void reply_raw(std::string_view kind, int status, std::string_view body, int delay_ms = 0);

  // Every request recorded so far: [{"path", "headers", "body", "client_port"}].
  Json requests() const;
  void release();
  void reset();

 private:
  std::string control(std::string_view method, std::string_view path, const std::string& body) const;

  int pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace kova::testing

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace kova::testing {

// A fixture with one fake-services process per test suite (reset before each
// test) and a two-thread runtime per test.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeServices(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { services.reset(); }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return runtime.block_on(std::move(operation));
  }

  // Waits until the server has recorded `count` requests; fails after a
  // generous deadline instead of hanging.
  void wait_for_requests(std::size_t count) {
    for (int i = 0; i < 600; ++i) {
      if (services.requests().size() >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "server never saw " << count << " requests";
  }

  static inline FakeServices* server_ = nullptr;
  FakeServices& services = *server_;
  runtime::Runtime runtime{2};
};

}  // namespace kova::testing

#include "store/memory_engine.hpp"

namespace kova::testing {

// An engine wired to the fake services: chat and embeddings on loopback,
// in-memory history, and optionally the flat graph.
class EngineTest : public ServiceTest {
 protected:
  MemoryEngineConfig config(bool with_graph = false) {
    MemoryEngineConfig c;
    c.llm.base_url = services.url("/v1");
    c.llm.model = "chat";
    c.embedding.base_url = services.url("/v1");
    c.embedding.model = "embed-16";
    c.history.db_path = ":memory:";
    if (with_graph) c.graph = GraphConfig{};
    return c;
  }
  std::shared_ptr<store::MemoryEngine> engine(MemoryEngineConfig c) {
    auto built = run(store::MemoryEngine::create(std::move(c), runtime.executor()));
    if (!built) ADD_FAILURE() << built.error().display();
    return built ? *built : nullptr;
  }
  // The requests the fake services saw, by path suffix.
  std::vector<Json> requests_to(std::string_view suffix) {
    std::vector<Json> out;
    for (auto& r : services.requests()) {
      if (r["path"].get<std::string>().ends_with(suffix)) out.push_back(Json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
};

}  // namespace kova::testing
