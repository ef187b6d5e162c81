#include "net/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "runtime/backoff.hpp"
#include "runtime/hand_back.hpp"
#include "trace/trace.hpp"

namespace kova::net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


// One transfer: the easy handle, its buffers and the continuation to call
// with the outcome. Lives in Impl::active_ while curl owns the transfer.
struct Request {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string body;
  std::string response;
  std::string retry_after;
  bool too_large = false;
  // The blank line that ends a reply's headers has arrived (a later status
  // line, after an interim reply, starts a new block).
  bool headers_done = false;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // from the caller's start, waiting included
  // Set when the failure is one a retry cannot mend (a time limit, a body
  // over the cap); shared with the caller, which outlives nothing here.
  std::shared_ptr<bool> final_failure = std::make_shared<bool>(false);
  char error[CURL_ERROR_SIZE] = {};
  std::function<void(Result<HttpResponse>)> complete;

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

// A reply larger than this ends the transfer instead of growing memory.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  if (request->response.size() + size * count > kMaxBody) {
    request->too_large = true;
    return 0;
  }
  request->response.append(data, size * count);
  return size * count;
}

// The value of header `line` if it is the header `name` (lower case, with
// its colon), without surrounding blanks.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() ||
      !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == std::tolower(b); })) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return value;
}

// Keeps the one header the retry policy reads and whether the headers were
// complete, and makes room for a body of announced length at once (an
// embedding reply runs to megabytes; growing into it copies it repeatedly).
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  auto* request = static_cast<Request*>(user);
  if (line.starts_with("HTTP/")) request->headers_done = false;
  if (line == "\r\n" || line == "\n") request->headers_done = true;
  if (auto value = header_value(line, "retry-after:")) request->retry_after = std::string(*value);
  if (auto value = header_value(line, "content-length:")) {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec == std::errc() && end == value->data() + value->size()) {
      request->response.reserve(std::min(length, kMaxBody));
    }
  }
  return size * count;
}

std::string timeout_detail(const Request& request) {
  return fmt::format("timed out after {} s", static_cast<double>(request.timeout->count()) / 1000.0);
}

// A socket curl opened through us, with the readiness curl wants to hear of.
struct Socket {
  explicit Socket(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  int wanted = CURL_POLL_NONE;
  bool reading = false;
  bool writing = false;
};

}  // namespace

// All state is touched only on `strand`; curl itself runs only there.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), timer(strand), multi(curl_multi_init()), wait_timer(strand) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Keep them all once idle: curl's default cache shrinks with the number
    // of transfers under way, closing connections a burst is about to need.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxConnections));
  }

  ~Impl() {
    // Only reached once nothing else refers to us, so no transfer is
    // outstanding; cleaning up the multi handle closes the cached connections.
    active.clear();
    for (CURL* easy : idle_easy) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  CURLM* multi;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<std::uint64_t, std::unique_ptr<Request>> active;
  // Requests beyond kMaxConnections, in arrival order; `wait_timer` ends
  // the first of them whose time runs out while it waits.
  std::deque<std::unique_ptr<Request>> waiting;
  asio::steady_timer wait_timer;
  bool wait_timer_armed = false;
  // Handles of finished transfers, kept for the next: a new one costs its
  // set-up and buffers every time. They are not reset either (a reset frees
  // and rebuilds curl's default settings): `new_handle` sets the options
  // all requests share once, `configure` the rest for each request.
  std::vector<CURL*> idle_easy;
  std::atomic<std::uint64_t> next_id{1};  // the only member touched off the strand
  bool timer_armed = false;
  bool closing = false;
  bool sweep_pending = false;

  void start(std::unique_ptr<Request> request);
  void transfer(std::unique_ptr<Request> request);
  void admit_waiting();
  void expire_waiting();
  void arm_wait_timer(std::chrono::steady_clock::time_point at);
  void time_out(Request& request);
  CURL* new_handle();
  void configure(Request& request);
  void give_back(Request& request);
  void cancel(std::uint64_t id, std::string_view reason);
  void shutdown();
  void finish(Request& request, Result<HttpResponse> outcome);
  void drain_completed();
  void watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd);
  void on_timeout();
  void sweep_soon();

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);
  static int on_timer(CURLM*, long timeout_ms, void* user);
  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* user, curl_socket_t fd);
};

void HttpClient::Impl::start(std::unique_ptr<Request> request) {
  if (closing) {
    finish(*request, fail(ErrorKind::Http, fmt::format("POST {}: client closed", request->url)));
    return;
  }
  if (active.size() >= kMaxConnections) {
    if (request->deadline) arm_wait_timer(*request->deadline);
    waiting.push_back(std::move(request));
    return;
  }
  transfer(std::move(request));
}

// Ends a request whose time ran out before curl had it.
void HttpClient::Impl::time_out(Request& request) {
  *request.final_failure = true;
  finish(request, fail(ErrorKind::Http, fmt::format("POST {}: {}", request.url, timeout_detail(request))));
}

// Fails the waiting requests whose time has run out and sets the timer for
// the next deadline among the others.
void HttpClient::Impl::expire_waiting() {
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto it = waiting.begin(); it != waiting.end();) {
    if ((*it)->deadline && *(*it)->deadline <= now) {
      std::unique_ptr<Request> expired = std::move(*it);
      it = waiting.erase(it);
      time_out(*expired);
      continue;
    }
    if ((*it)->deadline && (!next || *(*it)->deadline < *next)) next = (*it)->deadline;
    ++it;
  }
  if (next) arm_wait_timer(*next);
}

void HttpClient::Impl::arm_wait_timer(std::chrono::steady_clock::time_point at) {
  if (wait_timer_armed && wait_timer.expiry() <= at) return;
  wait_timer_armed = true;
  wait_timer.expires_at(at);
  wait_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto impl = weak.lock();
    if (ec == asio::error::operation_aborted || !impl || impl->closing) return;  // moved or closed
    impl->wait_timer_armed = false;
    impl->expire_waiting();
  });
}

// Hands waiting requests to curl while connections are free.
void HttpClient::Impl::admit_waiting() {
  while (!waiting.empty() && active.size() < kMaxConnections && !closing) {
    std::unique_ptr<Request> next = std::move(waiting.front());
    waiting.pop_front();
    transfer(std::move(next));
  }
}

void HttpClient::Impl::transfer(std::unique_ptr<Request> request) {
  if (request->deadline && *request->deadline <= std::chrono::steady_clock::now()) {
    time_out(*request);
    return;
  }
  if (idle_easy.empty()) {
    request->easy = new_handle();
  } else {
    request->easy = idle_easy.back();
    idle_easy.pop_back();
  }
  if (request->easy == nullptr) {
    finish(*request, fail(ErrorKind::Http, fmt::format("POST {}: cannot create a transfer", request->url)));
    return;
  }
  configure(*request);
  CURL* easy = request->easy;
  Request& ref = *request;
  active.emplace(request->id, std::move(request));
  CURLMcode code = curl_multi_add_handle(multi, easy);
  if (code != CURLM_OK) {
    auto owned = std::move(active[ref.id]);
    active.erase(ref.id);
    finish(*owned, fail(ErrorKind::Http, fmt::format("POST {}: {}", owned->url, curl_multi_strerror(code))));
  }
}

// A transfer handle with the options every request shares; they stay set
// while the handle is reused.
CURL* HttpClient::Impl::new_handle() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  return easy;
}

// Sets every option that differs from one request to the next.
void HttpClient::Impl::configure(Request& request) {
  CURL* easy = request.easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &request);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request);
  long timeout_ms = 0;  // none: a reused handle must not keep the last request's
  if (request.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now());
    timeout_ms = static_cast<long>(std::max<std::int64_t>(left.count(), 1));
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request.error);
}

void HttpClient::Impl::give_back(Request& request) {
  curl_multi_remove_handle(multi, request.easy);
  if (idle_easy.size() >= kMaxConnections) return;  // ~Request frees it
  curl_easy_setopt(request.easy, CURLOPT_ERRORBUFFER, nullptr);  // it goes with the request
  idle_easy.push_back(std::exchange(request.easy, nullptr));
}

void HttpClient::Impl::finish(Request& request, Result<HttpResponse> outcome) {
  auto complete = std::move(request.complete);
  if (complete) complete(std::move(outcome));
}

void HttpClient::Impl::cancel(std::uint64_t id, std::string_view reason) {
  auto queued = std::find_if(waiting.begin(), waiting.end(), [id](const auto& r) { return r->id == id; });
  if (queued != waiting.end()) {
    std::unique_ptr<Request> request = std::move(*queued);
    waiting.erase(queued);
    finish(*request, fail(ErrorKind::Http, fmt::format("POST {}: {}", request->url, reason)));
    return;
  }
  auto it = active.find(id);
  if (it == active.end()) return;  // already finished
  std::unique_ptr<Request> request = std::move(it->second);
  active.erase(it);
  give_back(*request);
  sweep_soon();
  finish(*request, fail(ErrorKind::Http, fmt::format("POST {}: {}", request->url, reason)));
  admit_waiting();
}

void HttpClient::Impl::shutdown() {
  closing = true;  // from here on nothing waiting is admitted
  while (!waiting.empty()) cancel(waiting.front()->id, "client closed");
  while (!active.empty()) cancel(active.begin()->first, "client closed");
  // Stop waiting on idle cached connections, so that the last reference to
  // this object goes and the multi handle is cleaned up.
  timer.cancel();
  wait_timer.cancel();
  for (auto& [fd, socket] : sockets) {
    std::error_code ignored;
    socket->socket.cancel(ignored);
  }
}

void HttpClient::Impl::drain_completed() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Request* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode result = message->data.result;
    auto it = active.find(raw->id);
    if (it == active.end()) continue;
    std::unique_ptr<Request> request = std::move(it->second);
    active.erase(it);
    long status = 0;
    curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
    give_back(*request);
    if (result != CURLE_OK) {
      sweep_soon();
      std::string detail = request->error[0] ? request->error : curl_easy_strerror(result);
      if (request->too_large) {
        detail = fmt::format("response body larger than {} MiB", kMaxBody >> 20);
      } else if (result == CURLE_OUT_OF_MEMORY && !request->headers_done) {
        // What curl reports for a header line beyond its limit.
        detail = "reply headers too large";
      } else if (result == CURLE_OPERATION_TIMEDOUT && request->timeout) {
        detail = timeout_detail(*request);
      }
      *request->final_failure = request->too_large || result == CURLE_OPERATION_TIMEDOUT;
      finish(*request, fail(ErrorKind::Http, fmt::format("POST {}: {}", request->url, detail)));
      continue;
    }
    if (!request->headers_done) {
      finish(*request, fail(ErrorKind::Http, fmt::format("POST {}: the reply ended inside its headers", request->url)));
      continue;
    }
    finish(*request, HttpResponse{status, std::move(request->response), std::move(request->retry_after)});
  }
  admit_waiting();
}

void HttpClient::Impl::watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
  auto self = shared_from_this();
  auto on_ready = [self, socket, fd](int direction) {
    return [self, socket, fd, direction](std::error_code ec) {
      (direction == CURL_CSELECT_IN ? socket->reading : socket->writing) = false;
      // A socket closed meanwhile: curl has moved on.
      auto it = self->sockets.find(fd);
      if (self->closing || it == self->sockets.end() || it->second != socket) return;
      if (ec == asio::error::operation_aborted) {
        // Cancelled because curl stopped wanting it; it may want it again.
        self->watch(socket, fd);
        return;
      }
      int running = 0;
      curl_multi_socket_action(self->multi, fd, ec ? CURL_CSELECT_ERR : direction, &running);
      self->drain_completed();
      self->watch(socket, fd);
    };
  };
  auto still_ours = [&] {
    auto it = sockets.find(fd);
    return it != sockets.end() && it->second == socket;
  };
  if (closing || !still_ours()) return;
  if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
    socket->reading = true;
    // Acknowledge what arrives at once. A server that writes its headers and
    // its body separately, with Nagle's algorithm on, holds the body until
    // the headers are acknowledged, and a delayed acknowledgement costs
    // 40 ms per reply. The kernel drops the mode on its own, so it is set
    // again before every wait.
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    socket->socket.async_wait(asio::socket_base::wait_read, asio::bind_executor(strand, on_ready(CURL_CSELECT_IN)));
  }
  if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
    socket->writing = true;
    socket->socket.async_wait(asio::socket_base::wait_write, asio::bind_executor(strand, on_ready(CURL_CSELECT_OUT)));
  }
}

int HttpClient::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<Impl*>(user);
  auto it = self->sockets.find(fd);
  // Descriptors curl opened for itself (the resolver's wake-up pipe) are
  // not ours to wait on; curl's own timers poll them.
  if (it == self->sockets.end()) return 0;
  it->second->wanted = what == CURL_POLL_REMOVE ? CURL_POLL_NONE : what;
  if (what == CURL_POLL_REMOVE) {
    std::error_code ignored;
    it->second->socket.cancel(ignored);
    return 0;
  }
  self->watch(it->second, fd);
  return 0;
}

int HttpClient::Impl::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<Impl*>(user);
  // Re-arming a timer costs a system call, and curl moves its timeout on
  // every transfer event. So: a timeout of 0 becomes a deferred call, a
  // timeout of -1 leaves the armed timer alone (a spare wake-up is harmless:
  // curl finds nothing due and says when it next wants one), and an armed
  // timer is only moved when curl wants to wake up earlier.
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    asio::defer(self->strand, [weak = self->weak_from_this()] {
      if (auto impl = weak.lock()) impl->on_timeout();
    });
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (self->timer_armed && self->timer.expiry() <= deadline) return 0;
  self->timer_armed = true;
  self->timer.expires_at(deadline);
  self->timer.async_wait([weak = self->weak_from_this()](std::error_code ec) {
    auto impl = weak.lock();
    if (ec == asio::error::operation_aborted || !impl) return;  // moved or closed
    impl->timer_armed = false;
    impl->on_timeout();
  });
  return 0;
}

void HttpClient::Impl::on_timeout() {
  if (closing) return;
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  drain_completed();
}

curl_socket_t HttpClient::Impl::open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<Impl*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || (address->family != AF_INET && address->family != AF_INET6)) {
    return CURL_SOCKET_BAD;
  }
  asio::ip::tcp::socket socket(self->strand);
  std::error_code ec;
  socket.open(address->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) return CURL_SOCKET_BAD;
  // curl gets a descriptor of its own for the socket, and each side closes
  // only its own: curl closes the sockets of connection attempts it gives
  // up itself, without calling close_socket, and the number it had may then
  // belong to anything the process opens next.
  curl_socket_t fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    // The number may be taken already, by a socket curl closed that way.
    self->sockets.insert_or_assign(fd, std::make_shared<Socket>(std::move(socket)));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int HttpClient::Impl::close_socket(void* user, curl_socket_t fd) {
  auto* self = static_cast<Impl*>(user);
  ::close(fd);
  auto it = self->sockets.find(fd);
  if (it == self->sockets.end()) return 0;
  std::error_code ignored;
  it->second->socket.close(ignored);
  self->sockets.erase(it);
  return 0;
}

// After a transfer ends without its reply, curl may have closed sockets
// of a connection attempt by itself (see open_socket). An entry whose
// number no longer names the socket we hold a copy of is dropped, and
// closing our copy ends that connection. One sweep serves a burst.
void HttpClient::Impl::sweep_soon() {
  if (sweep_pending) return;
  sweep_pending = true;
  asio::defer(strand, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->sweep_pending = false;
    for (auto it = self->sockets.begin(); it != self->sockets.end();) {
      struct stat theirs {}, ours {};
      bool same = ::fstat(it->first, &theirs) == 0 && ::fstat(it->second->socket.native_handle(), &ours) == 0 &&
                  theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
      if (same) {
        ++it;
        continue;
      }
      std::error_code ignored;
      it->second->socket.close(ignored);  // waits still pending end here
      it = self->sockets.erase(it);
    }
  });
}

HttpClient::HttpClient(asio::any_io_executor executor) {
  global_init();
  impl_ = std::make_shared<Impl>(std::move(executor));
}

HttpClient::~HttpClient() {
  asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

namespace {

// Hands the request to the strand and completes the awaiting coroutine on
// its own executor, holding work on it meanwhile. A cancellation of the
// coroutine abandons the transfer.
template <class Token>
auto async_send(std::shared_ptr<HttpClient::Impl> impl, std::unique_ptr<Request> request, Token&& token) {
  return asio::async_initiate<Token, void(Result<HttpResponse>)>(
      [impl](auto handler, std::unique_ptr<Request> request) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        request->id = impl->next_id.fetch_add(1);
        std::uint64_t id = request->id;
        // The slot belongs to the caller's executor, so it is assigned here;
        // the cancellation itself runs on the client's strand.
        if (slot.is_connected()) {
          slot.assign([impl, id](asio::cancellation_type) {
            asio::post(impl->strand, [impl, id] { impl->cancel(id, "cancelled"); });
          });
        }
        // Both hand-overs (the request to the client's strand, the outcome
        // back to the caller) are deferred, not posted: each continues the
        // work in hand, so it runs on this thread once that is done instead
        // of waking another worker for it.
        request->complete =
            runtime::hand_back<Result<HttpResponse>>(std::move(handler), impl->strand, runtime::HandOff::Defer);
        asio::defer(impl->strand, [impl, request = std::move(request)]() mutable { impl->start(std::move(request)); });
      },
      token, std::move(request));
}

}  // namespace

namespace {

bool retryable_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Half a second doubled per attempt up to 30 s, drawn from its upper half;
// a Retry-After of whole seconds (up to a minute) is taken as it is.
std::chrono::milliseconds retry_delay(std::uint32_t attempt, const std::string& retry_after) {
  if (!retry_after.empty() && retry_after.size() <= 2 &&
      std::all_of(retry_after.begin(), retry_after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::chrono::seconds(std::min(std::stoi(retry_after), 60));
  }
  return runtime::backoff(attempt, std::chrono::milliseconds(500), std::chrono::seconds(30));
}

std::unique_ptr<Request> make_request(std::string url, const std::vector<HttpHeader>& headers, std::string body,
                                      std::optional<std::chrono::milliseconds> timeout) {
  auto request = std::make_unique<Request>();
  request->url = std::move(url);
  request->body = std::move(body);
  request->timeout = timeout;
  if (timeout) request->deadline = std::chrono::steady_clock::now() + *timeout;
  for (const auto& header : headers) {
    request->headers = curl_slist_append(request->headers, (header.name + ": " + header.value).c_str());
  }
  // Without this curl waits for "100 Continue" before sending larger bodies.
  request->headers = curl_slist_append(request->headers, "Expect:");
  return request;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpClient::post(std::string url, std::vector<HttpHeader> headers,
                                                       std::string body, RequestPolicy policy) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    bool last = attempt >= policy.max_retries;
    // The last attempt takes the body over; earlier ones send copies.
    auto request = make_request(url, headers, last ? std::move(body) : body, policy.timeout);
    std::shared_ptr<bool> final_failure = request->final_failure;
    auto outcome = co_await async_send(impl_, std::move(request), asio::use_awaitable);
    if (last || (outcome ? !retryable_status(outcome->status) : *final_failure)) co_return outcome;

    auto delay = retry_delay(attempt, outcome ? outcome->retry_after : std::string());
    KOVA_WARN("kova_net::http", "retrying request", {"url", url}, {"attempt", attempt + 1},
              {"status", outcome ? outcome->status : 0L}, {"delay_ms", static_cast<long>(delay.count())});
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    auto [waited] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (waited) co_return fail(ErrorKind::Http, fmt::format("POST {}: cancelled", url));
  }
}

}  // namespace kova::net
