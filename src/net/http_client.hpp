// An HTTP(S) client for JSON POSTs over libcurl's multi interface. Requests
// never block a runtime thread: sockets and timers are waited on by Asio, and
// curl runs only when one of them is ready. Connections are reused across
// requests of one client; a request has a time limit and is retried only
// when its RequestPolicy says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.hpp"

namespace kova::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  long status = 0;
  std::string body;         // raw bytes as received
  std::string retry_after = {};  // the Retry-After header as sent; empty when absent
};

// How long one request may take, and how often a failed one is sent again:
// statuses 429, 500, 502, 503 and 504 and failures to connect or to get a
// reply, after an exponential backoff with jitter (or the Retry-After
// seconds the server asked for), each retry logged as a WARN event. A
// request that ran out of time or whose body was over the cap is not sent
// again. The default is one attempt without a time limit.
struct RequestPolicy {
  std::optional<std::chrono::milliseconds> timeout;
  std::uint32_t max_retries = 0;
};

// The standard reason phrase of `status` ("Too Many Requests"), or
// "<unknown status code>" for a code that has none.
std::string_view reason_phrase(long status);

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// `bytes` as UTF-8 (see to_utf8_lossy), cut after about 500 bytes with
// "... (<n> bytes in all)": a reply echoed in an error text stays readable.
std::string body_excerpt(std::string_view bytes);

// "HTTP 429 Too Many Requests: <body excerpt>", the form every component
// uses for a status outside 200-299.
std::string status_error_text(const HttpResponse& response);

// "https://host/v1/" + "/embeddings" -> "https://host/v1/embeddings":
// every trailing "/" of `base` is dropped before `path` is appended.
std::string join_url(std::string_view base, std::string_view path);

// Requests one client has in flight at most, each on a connection of its
// own (a client talks to one model host). Further requests wait in order
// for a free one, and their time limit counts the wait: past a hundred,
// more connections only add work on both sides, and an unbounded number
// would run into the process's file limit.
constexpr std::size_t kMaxConnections = 100;

// Safe to share between concurrent callers on any thread; the requests of one
// client are driven on one strand of `executor`. Destroying the client fails
// its outstanding requests with an Http error.
class HttpClient {
 public:
  explicit HttpClient(asio::any_io_executor executor);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` with `headers`, as `policy` says. Fails with an Http error
  // carrying curl's description when the request cannot be sent or no
  // response arrives, "timed out after <n> s" past the policy's limit, and
  // "response body larger than 64 MiB" past the cap; any status code is a
  // successful response. A cancelled caller abandons the transfer at once.
  asio::awaitable<Result<HttpResponse>> post(std::string url, std::vector<HttpHeader> headers, std::string body,
                                             RequestPolicy policy = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kova::net
