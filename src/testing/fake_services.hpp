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

  // Queues the next reply of `kind` ("chat", "embeddings" or "rerank").
  // A held reply is sent only after release().
  void reply(std::string_view kind, int status, const Json& body, int delay_ms = 0, bool hold = false);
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

  static inline FakeServices* server_ = nullptr;
  FakeServices& services = *server_;
  runtime::Runtime runtime{2};
};

}  // namespace kova::testing
