/*
 * Exercises HttpClient against the fixture's fake service: each test queues replies (some delayed,
 * some held until release), runs client.post on the fixture's runtime and checks both the Result
 * and the requests the service recorded, including the client port each came from. The concurrent
 * tests spawn posts as futures, use wait_for_requests to learn when the server has seen them, and
 * only then cancel, release or time the client. A helper scans this process's descriptors for
 * sockets to the server that only one descriptor holds.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "testing/fake_services.hpp"

namespace kova::net {
namespace {

// This process's sockets connected to `port` that only one descriptor
// holds.
std::size_t half_held_sockets_to(int port) {
  // Maps a socket's inode to the number of this process's descriptors that refer to it.
  // Descriptors sharing one socket report the same st_ino, so a count of 1 means a single holder.
  std::map<ino_t, int> holders;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Each name under /proc/self/fd is a descriptor number. The iterator's own descriptor is
    // listed too, but it is not a socket, so getpeername fails on it and it is skipped.
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails for anything that is not a connected socket, such as files, pipes and
    // listening sockets. Only IPv4 peers are compared.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    struct stat st {};
    // sin_port is in network byte order, so it goes through ntohs before being compared with port.
    if (ntohs(peer.sin_port) == port && fstat(fd, &st) == 0) ++holders[st.st_ino];
  }
  // Counts inodes with exactly one holder: {10: 2, 11: 1} gives 1.
  return static_cast<std::size_t>(std::count_if(holders.begin(), holders.end(), [](const auto& h) { return h.second == 1; }));
}

class HttpClientTest : public kova::testing::ServiceTest {
 protected:

  // Every call sends the same two headers, so tests can compare the recorded headers with fixed
  // values. block_on waits for the coroutine's Result.
  Result<HttpResponse> post(HttpClient& client, std::string url, std::string body = "{}") {
    return runtime.block_on(client.post(std::move(url),
                                        {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                                        std::move(body)));
  }
};

TEST_F(HttpClientTest, PostsBodyAndHeadersAndReadsTheResponse) {
  HttpClient client(runtime.executor());
  services.reply("chat", 201, Json{{"answer", 42}});
  auto response = post(client, services.url("/v1/chat/completions"), R"({"q":1})");
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 201);
  // Comparing parsed JSON makes key order and whitespace in the body irrelevant.
  EXPECT_EQ(Json::parse(response->body), (Json{{"answer", 42}}));
  Json requests = services.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["body"], R"({"q":1})");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer k");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesAndBodiesKeepTheirBytes) {
  HttpClient client(runtime.executor());
  // 0xFF is not valid UTF-8; the body must come back byte for byte, not through to_utf8_lossy.
  services.reply_raw("chat", 503, "down \xFF");
  auto response = post(client, services.url("/v1/chat/completions"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "down \xFF");
}

TEST_F(HttpClientTest, TransportFailuresAreHttpErrors) {
  HttpClient client(runtime.executor());
  // Port 1 on loopback, an unknown scheme and an empty URL must each fail with an Http error whose
  // text starts "HTTP error: POST ".
  for (const char* url : {"http://127.0.0.1:1/v1/embeddings", "notaurl://x", ""}) {
    auto response = post(client, url);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind(), ErrorKind::Http) << url;
    EXPECT_EQ(response.error().display().rfind("HTTP error: POST ", 0), 0u) << response.error().display();
  }
}

TEST_F(HttpClientTest, PolicyRetriesBusyAndFailedRepliesOnly) {
  HttpClient client(runtime.executor());
  auto post_with = [&](RequestPolicy policy, std::string url) {
    return runtime.block_on(client.post(std::move(url), {}, "{}", policy));
  };
  std::string url = services.url("/v1/chat/completions");

  // Without retries a 503 is the answer, as it always was.
  services.reply("chat", 503, Json{{"e", 0}});
  // The default policy has max_retries 0, so there is a single attempt.
  auto once = post_with({}, url);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 503);

  // 503 then 429 asking for a second, then 200: three requests, and the
  // wait honoured the server's Retry-After.
  services.reset();
  services.reply("chat", 503, Json{{"e", 1}});
  // After the body come a delay of 0 ms, not held, and extra response headers, here a Retry-After
  // of one second.
  services.reply("chat", 429, Json{{"e", 2}}, 0, false, Json{{"Retry-After", "1"}});
  services.reply("chat", 200, Json{{"ok", true}});
  auto start = std::chrono::steady_clock::now();
  // No time limit and up to three retries, enough to consume all three queued replies.
  auto retried = post_with({std::nullopt, 3}, url);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->status, 200);
  EXPECT_EQ(services.requests().size(), 3u);
  EXPECT_GE(waited, std::chrono::milliseconds(1250));  // at least 250 ms backoff and the 1 s asked for

  // Retries run out: the last reply is the answer. A 400 is never retried.
  services.reset();
  for (int i = 0; i < 2; ++i) services.reply("chat", 500, Json{{"e", i}});
  // The first attempt and its one retry consume both 500s, so the second 500 is what comes back.
  EXPECT_EQ(post_with({std::nullopt, 1}, url)->status, 500);
  services.reply("chat", 400, Json{{"e", "bad"}});
  // Five retries are allowed, but the 400 is returned after one request: 2 + 1 = 3 in all.
  EXPECT_EQ(post_with({std::nullopt, 5}, url)->status, 400);
  EXPECT_EQ(services.requests().size(), 3u);

  // A refused connection is tried again, then reported.
  start = std::chrono::steady_clock::now();
  auto refused = post_with({std::nullopt, 1}, "http://127.0.0.1:1/v1/chat/completions");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
  // The time elapsed shows at least one backoff was waited before the refusal was reported.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(HttpClientTest, TimeLimitEndsAStalledRequestWithoutRetrying) {
  HttpClient client(runtime.executor());
  // The reply comes 3000 ms late, far past the 200 ms limit below.
  services.reply("chat", 200, Json{{"late", true}}, 3000);
  std::string url = services.url("/v1/chat/completions");
  auto start = std::chrono::steady_clock::now();
  // Three retries are allowed, yet a timeout must not be sent again.
  auto response = runtime.block_on(client.post(url, {}, "{}", {std::chrono::milliseconds(200), 3}));
  ASSERT_FALSE(response);
  // 200 ms is reported as "0.2 s".
  EXPECT_EQ(response.error().display(), "HTTP error: POST " + url + ": timed out after 0.2 s");
  // Ending well under the reply's 3000 ms delay shows the transfer was cut off rather than waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(services.requests().size(), 1u);
}

// Finished transfers are kept for the next request without being reset: a
// time limit must not outlive the request that set it.
TEST_F(HttpClientTest, AReusedTransferForgetsTheLastTimeLimit) {
  HttpClient client(runtime.executor());
  std::string url = services.url("/v1/chat/completions");
  services.reply("chat", 200, Json{{"ok", true}});
  // Leaves a 1000 ms limit on a transfer the client keeps for reuse.
  ASSERT_TRUE(runtime.block_on(client.post(url, {}, "{}", {std::chrono::milliseconds(1000), 0})));
  // The 1500 ms delay exceeds that earlier limit, so this request fails if the limit carried over.
  services.reply("chat", 200, Json{{"late", true}}, 1500);
  auto response = runtime.block_on(client.post(url, {}, "{}", {std::nullopt, 0}));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
}

TEST_F(HttpClientTest, BodiesOverTheCapEndTheTransfer) {
  HttpClient client(runtime.executor());
  // One byte past 64 MiB (64 << 20 = 67,108,864 bytes).
  services.reply_raw("chat", 200, std::string((std::size_t{64} << 20) + 1, 'x'));
  std::string url = services.url("/v1/chat/completions");
  auto response = post(client, url);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().display(), "HTTP error: POST " + url + ": response body larger than 64 MiB");
  // The client goes on working.
  services.reply("chat", 200, Json{{"ok", true}});
  // The same client still succeeds after the over-cap failure.
  EXPECT_EQ(post(client, url)->status, 200);
}

TEST_F(HttpClientTest, SequentialRequestsReuseTheConnection) {
  HttpClient client(runtime.executor());
  // The requests run one after another, so each finds the previous connection free.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post(client, services.url("/v1/embeddings"), R"({"input":[]})"));
  Json requests = services.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The same client_port means the same TCP connection was used.
  EXPECT_EQ(requests[0]["client_port"], requests[1]["client_port"]);
  EXPECT_EQ(requests[1]["client_port"], requests[2]["client_port"]);
}

// 150 requests at once: the first hundred reach the server over as many
// connections and the rest wait for one, while the held answers leave the
// two runtime threads free for other work (nothing blocks on I/O); once
// answered, every request has its own answer.
TEST_F(HttpClientTest, ConcurrentRequestsBeyondTheConnectionCapWaitTheirTurn) {
  HttpClient client(runtime.executor());
  constexpr int kRequests = 150;
  // All 150 replies are held (fifth argument true), so no answer frees a connection before
  // release.
  for (int i = 0; i < kRequests; ++i) services.reply("chat", 200, Json{{"n", i}}, 0, true);
  std::vector<std::future<Result<HttpResponse>>> pending;
  for (int i = 0; i < kRequests; ++i) {
    pending.push_back(asio::co_spawn(runtime.executor(),
                                     client.post(services.url("/v1/chat/completions"), {}, "{}"),
                                     asio::use_future));
  }
  // Returns once the server has received 100 requests.
  wait_for_requests(kMaxConnections);
  // The trivial coroutine completes only if a runtime thread is free while 100 transfers are
  // outstanding.
  auto still_responsive = runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(still_responsive, 7);
  // The pause gives the other 50 requests time to reach the server, which they must not do.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(services.requests().size(), kMaxConnections);
  services.release();
  std::set<int> answers;
  for (auto& f : pending) {
    auto response = f.get();
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    // Each reply carries a distinct n, so 150 distinct values mean no two requests got the same
    // answer.
    answers.insert(Json::parse(response->body)["n"].get<int>());
  }
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
  std::set<int> ports;
  for (const Json& request : services.requests()) ports.insert(request["client_port"].get<int>());
  // The 50 queued requests went over the 100 existing connections, so no new port appears.
  EXPECT_EQ(ports.size(), kMaxConnections);
}

// A request waiting for a free connection is bound by its time limit all
// the same.
TEST_F(HttpClientTest, ARequestWaitingForAConnectionKeepsItsTimeLimit) {
  HttpClient client(runtime.executor());
  // Holding 100 replies occupies every connection.
  for (std::size_t i = 0; i < kMaxConnections; ++i) services.reply("chat", 200, Json{{"n", i}}, 0, true);
  std::string url = services.url("/v1/chat/completions");
  std::vector<std::future<Result<HttpResponse>>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(asio::co_spawn(runtime.executor(), client.post(url, {}, "{}"), asio::use_future));
  }
  wait_for_requests(kMaxConnections);
  auto start = std::chrono::steady_clock::now();
  // This request can only wait for a connection, and its 300 ms limit ends it there.
  auto waiting = runtime.block_on(client.post(url, {}, "{}", {std::chrono::milliseconds(300), 0}));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().display(), "HTTP error: POST " + url + ": timed out after 0.3 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // A waiting caller that gives up leaves at once.
  asio::cancellation_signal signal;
  // It has no time limit, so only the cancellation can end it.
  auto cancelled = asio::co_spawn(runtime.executor(), client.post(url, {}, "{}"),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The pause lets the request reach the wait for a connection before it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The signal is emitted from a runtime thread, not the test thread.
  asio::post(runtime.executor(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  // Neither of the two waiting requests reached the server.
  EXPECT_EQ(services.requests().size(), kMaxConnections);
  services.release();
  // Once released, every held request still succeeds.
  for (auto& f : held) EXPECT_TRUE(f.get());
}

TEST_F(HttpClientTest, CancellingTheCallerAbandonsTheTransfer) {
  HttpClient client(runtime.executor());
  // The held reply keeps the transfer in flight until it is cancelled.
  services.reply("chat", 200, Json::object(), 0, true);
  asio::cancellation_signal signal;
  auto future = asio::co_spawn(runtime.executor(), client.post(services.url("/v1/chat/completions"), {}, "{}"),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Cancelling only after the server has the request makes it hit an active transfer.
  wait_for_requests(1);
  asio::post(runtime.executor(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
  auto response = future.get();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::Http);
  services.release();
}

TEST_F(HttpClientTest, TransfersAbandonedWhileConnectingLeaveLaterOnesWorking) {
  HttpClient client(runtime.executor());
  std::string url = services.url("/v1/chat/completions");
  std::string base = services.url("");
  // stoi reads the digits after the last ':' and stops at anything that follows them.
  int port = std::stoi(base.substr(base.rfind(':') + 1));
  for (int round = 0; round < 10; ++round) {
    // Given up at once, mostly while their connections are still being
    // made: curl closes some of those sockets itself, without a word.
    // Each on a strand of its own, where its signal is emitted too.
    std::vector<asio::cancellation_signal> signals(50);
    std::vector<asio::strand<asio::any_io_executor>> strands;
    std::vector<std::future<Result<HttpResponse>>> abandoned;
    for (auto& signal : signals) {
      strands.push_back(asio::make_strand(runtime.executor()));
      abandoned.push_back(asio::co_spawn(strands.back(), client.post(url, {}, "{}"),
                                         asio::bind_cancellation_slot(signal.slot(), asio::use_future)));
    }
    // The delay grows by 300 µs each round, from 0 to 2700 µs, so the cancellations land at
    // different stages of connecting.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    // The latch lets the test wait until all 50 signals have been emitted on their strands.
    std::latch emitted(static_cast<std::ptrdiff_t>(signals.size()));
    for (std::size_t i = 0; i < signals.size(); ++i) {
      asio::post(strands[i], [&signal = signals[i], &emitted] {
        signal.emit(asio::cancellation_type::terminal);
        emitted.count_down();
      });
    }
    emitted.wait();
    // Every abandoned request must finish, whatever state it was in.
    for (auto& f : abandoned) f.wait();
    // The short pause lets sockets being closed finish before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Of every socket to the server still open here, the client holds two
    // descriptors, curl's and its own: none is left half-held.
    EXPECT_EQ(half_held_sockets_to(port), 0u) << "round " << round;
    // New connections get the descriptor numbers those sockets had.
    std::vector<std::future<Result<HttpResponse>>> later;
    // Fifty new requests must all succeed on the reused descriptor numbers.
    for (std::size_t i = 0; i < signals.size(); ++i) {
      later.push_back(asio::co_spawn(runtime.executor(), client.post(url, {}, "{}"), asio::use_future));
    }
    for (auto& f : later) {
      auto response = f.get();
      ASSERT_TRUE(response) << "round " << round << ": " << response.error().display();
    }
  }
}

TEST_F(HttpClientTest, DroppingTheClientFailsOutstandingRequests) {
  // Holding the client in a unique_ptr lets the test destroy it while a request is in flight.
  auto client = std::make_unique<HttpClient>(runtime.executor());
  services.reply("chat", 200, Json::object(), 0, true);
  auto future = asio::co_spawn(runtime.executor(), client->post(services.url("/v1/chat/completions"), {}, "{}"),
                               asio::use_future);
  wait_for_requests(1);
  // Destroys the client while its request waits on a held reply.
  client.reset();
  auto response = future.get();
  ASSERT_FALSE(response);
  // The failure text must contain "client closed".
  EXPECT_NE(response.error().display().find("client closed"), std::string::npos) << response.error().display();
  services.release();
}

}  // namespace
}  // namespace kova::net
