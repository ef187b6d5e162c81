// HTTP client throughput and latency: our client against libcurl's multi
// interface driven directly, on the same loopback server.
//
//   http_bench serve                      serve on a free port; print "PORT n"; stop when stdin closes
//   http_bench ours URL COUNT CONCURRENCY print seconds for COUNT POSTs, CONCURRENCY at a time
//   http_bench curl URL COUNT CONCURRENCY the same with a bare curl multi loop
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <curl/curl.h>

#include "loopback_server.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The request body and reply are fixed and identical for both clients, so only client cost
// differs.
constexpr const char* kBody = R"({"model":"m","input":["hello"]})";
constexpr const char* kReply = R"({"data":[{"embedding":[0.1,0.2,0.3,0.4,0.5]}]})";

// Serves until stdin closes, letting a parent process stop it by closing the pipe.
int serve() {
  asio::io_context context(1);
  asio::ip::tcp::acceptor acceptor(context);
  int port = kova::bench::listen(context, acceptor, [](const std::string&) { return std::string(kReply); });
  std::printf("PORT %d\n", port);
  // The flush makes "PORT n" reach a reading parent immediately, even when stdout is a pipe.
  std::fflush(stdout);
  std::thread stopper([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    context.stop();
  });
  context.run();
  stopper.join();
  return 0;
}

asio::awaitable<void> worker(kova::net::HttpClient& client, std::string url, std::atomic<int>& remaining,
                             std::atomic<int>& failures) {
  // fetch_sub returns the previous value, so exactly the starting count of requests is sent across
  // all workers. With 3 remaining and two workers, the values 3, 2 and 1 proceed and 0 stops. The
  // counter may go below zero afterwards.
  while (remaining.fetch_sub(1) > 0) {
    std::vector<kova::net::HttpHeader> headers = {{"Content-Type", "application/json"}};
    auto response = co_await client.post(url, std::move(headers), kBody);
    // Both transport errors and non-200 replies count as failures.
    if (!response || response->status != 200) ++failures;
  }
}

int ours(const std::string& url, int count, int concurrency) {
  kova::runtime::Runtime runtime(1);
  kova::net::HttpClient client(runtime.executor());
  // Warm the connections first, as a long-lived client would have them.
  {
    // The warm-up sends `concurrency` requests in total before the timed run.
    std::atomic<int> remaining{concurrency};
    std::atomic<int> failures{0};
    std::vector<std::future<void>> done;
    // client, remaining and failures are passed by reference; they outlive the coroutines because
    // every future is waited on below.
    for (int i = 0; i < concurrency; ++i) done.push_back(asio::co_spawn(runtime.executor(), worker(client, url, remaining, failures), asio::use_future));
    for (auto& f : done) f.get();
  }
  std::atomic<int> remaining{count};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (int i = 0; i < concurrency; ++i) {
    done.push_back(asio::co_spawn(runtime.executor(), worker(client, url, remaining, failures), asio::use_future));
  }
  for (auto& f : done) f.get();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.9f %d\n", seconds, failures.load());
  return failures.load() == 0 ? 0 : 1;
}

// The write callback drops the body but must return size × count; any other value makes curl fail
// the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->assign("x");
  return size * count;
}

int raw_curl(const std::string& url, int count, int concurrency) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty "Expect:" removes the Expect header curl may add to POSTs.
  headers = curl_slist_append(headers, "Expect:");
  std::string sink;
  // Each request gets a new easy handle added to the shared multi handle, which keeps the
  // connections for reuse.
  auto add = [&] {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // CURLOPT_POSTFIELDS does not copy the body; kBody is a string literal and lives for the whole
    // program.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_multi_add_handle(multi, easy);
  };
  // Keeps up to `concurrency` transfers in flight, starting a new one as each finishes until
  // `total` have started.
  auto run = [&](int total) {
    int started = 0, finished = 0, failures = 0;
    for (; started < std::min(concurrency, total); ++started) add();
    while (finished < total) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        // Only completion messages end a transfer; others are skipped.
        if (message->msg != CURLMSG_DONE) continue;
        if (message->data.result != CURLE_OK) ++failures;
        curl_multi_remove_handle(multi, message->easy_handle);
        curl_easy_cleanup(message->easy_handle);
        ++finished;
        if (started < total) {
          add();
          ++started;
        }
      }
      // Waits up to 100 ms for socket activity instead of spinning between perform calls.
      if (finished < total) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    return failures;
  };
  // The same pool of connections is then reused by the timed run.
  run(concurrency);  // warm the connections
  auto start = Clock::now();
  int failures = run(count);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.9f %d\n", seconds, failures);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // "serve" is checked first because it takes no further arguments.
  if (argc >= 2 && std::string(argv[1]) == "serve") return serve();
  if (argc < 5) {
    std::fprintf(stderr, "usage: http_bench serve | (ours|curl) URL COUNT CONCURRENCY\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string url = argv[2];
  int count = std::atoi(argv[3]);
  int concurrency = std::atoi(argv[4]);
  // Any mode other than "ours" runs the curl loop.
  return mode == "ours" ? ours(url, count, concurrency) : raw_curl(url, count, concurrency);
}
