/*
 * Implements one Bolt connection over TCP, optionally wrapped in TLS. open resolves and connects,
 * runs any TLS handshake, agrees on a protocol version and logs in; run then sends RUN plus PULL
 * or DISCARD in one write and reads the replies into Rows. Messages travel as chunks of at most
 * 0xFFFF bytes, ended by an empty chunk. Impl holds the stream and two flags the pooling client
 * reads: usable turns false after an I/O error or a bad, oversized or unexpected message, and
 * touched records whether any byte was read since hand_out(). After a statement failure a RESET
 * returns the connection to a reusable state.
 */
#include "graph/bolt/connection.hpp"

#include <array>
#include <charconv>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace kova::graph::bolt {
namespace {

// as_tuple makes each awaited operation return its error code in a tuple rather than throw.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// The largest size a 2-byte chunk header can hold.
constexpr std::size_t kMaxChunk = 0xFFFF;
// A reply larger than this is refused rather than buffered.
constexpr std::size_t kMaxMessage = 64u << 20;
constexpr const char* kUserAgent = "kova/0.1.0";

enum Tag : std::uint8_t {
  kHello = 0x01,
  kReset = 0x0F,
  kRun = 0x10,
  kDiscard = 0x2F,
  kPull = 0x3F,
  kLogon = 0x6A,
  kSuccess = 0x70,
  kRecord = 0x71,
  kIgnored = 0x7E,
  kFailure = 0x7F,
};

// Builds "code: message" from the first field of a FAILURE; missing parts get placeholder text, so
// a FAILURE without fields gives "Neo.Unknown: the server gave no message".
std::string failure_text(const Structure& message) {
  const Value* meta = message.fields.empty() ? nullptr : &message.fields[0];
  // Bolt 5.7 renamed the member that holds the error code.
  const Value* code = meta ? meta->find("code") : nullptr;
  if (code == nullptr && meta != nullptr) code = meta->find("neo4j_code");
  const Value* text = meta ? meta->find("message") : nullptr;
  const std::string* code_text = code ? code->get<std::string>() : nullptr;
  const std::string* message_text = text ? text->get<std::string>() : nullptr;
  return fmt::format("{}: {}", code_text ? *code_text : "Neo.Unknown",
                     message_text ? *message_text : "the server gave no message");
}

}  // namespace

std::expected<BoltConfig, std::string> parse_bolt_uri(const std::string& uri) {
  BoltConfig config;
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return std::unexpected(fmt::format("invalid URI `{}`: no scheme", uri));
  std::string scheme = uri.substr(0, scheme_end);
  if (scheme == "bolt" || scheme == "neo4j") {
    config.tls = false;
  } else if (scheme == "bolt+s" || scheme == "neo4j+s") {
    config.tls = true;
  } else if (scheme == "bolt+ssc" || scheme == "neo4j+ssc") {
    config.tls = true;
    config.verify_certificate = false;
  } else {
    return std::unexpected(fmt::format("unsupported URI scheme `{}`", scheme));
  }
  std::string rest = uri.substr(scheme_end + 3);
  // A `/` or `?` is allowed only when nothing but slashes follows it, so "h:1/" passes while
  // "h/db" and "h?x" fail.
  if (auto slash = rest.find_first_of("/?"); slash != std::string::npos) {
    if (rest.find_first_not_of('/', slash) != std::string::npos) {
      return std::unexpected(fmt::format("invalid URI `{}`: a path or query is not supported", uri));
    }
    rest.resize(slash);
  }
  if (rest.find('@') != std::string::npos) {
    return std::unexpected(fmt::format("invalid URI `{}`: give the user and password as settings", uri));
  }
  std::string host = rest;
  // "[::1]:7000" gives host "::1" and port "7000"; anything after `]` other than a colon is
  // refused.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::unexpected(fmt::format("invalid URI `{}`: unclosed `[`", uri));
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::unexpected(fmt::format("invalid URI `{}`", uri));
    if (!rest.empty()) config.port = rest.substr(1);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    config.port = rest.substr(colon + 1);
  }
  unsigned port = 0;
  // The whole port text must parse and lie between 1 and 65535; an empty port after a colon, "x"
  // and "0" are all refused.
  auto [end, ec] = std::from_chars(config.port.data(), config.port.data() + config.port.size(), port);
  if (ec != std::errc() || end != config.port.data() + config.port.size() || port == 0 || port > 65535) {
    return std::unexpected(fmt::format("invalid URI `{}`: bad port", uri));
  }
  if (host.empty()) return std::unexpected(fmt::format("invalid URI `{}`: no host", uri));
  config.host = host;
  return config;
}

// Finds the column's position by linear search; returns null when the name is absent or the record
// has fewer values than that position.
const Value* Rows::at(const List& record, std::string_view column) const {
  for (std::size_t i = 0; i < columns.size() && i < record.size(); ++i) {
    if (columns[i] == column) return &record[i];
  }
  return nullptr;
}

struct Connection::Impl {
  // The stream always wraps the socket in TLS state, even for plain connections, whose I/O goes
  // through next_layer() instead.
  Impl(asio::any_io_executor executor, const BoltConfig& config)
      : ssl_context(asio::ssl::context::tls_client), stream(executor, ssl_context), config(config) {}

  asio::ssl::context ssl_context;  // outlives the stream that uses it
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  const BoltConfig config;
  // The agreed version, set from the server's handshake answer.
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool usable = true;
  // Set when a read gets any byte; hand_out() clears it, so the client can tell a pooled
  // connection that died while idle from one that failed partway through a reply.
  bool touched = false;

  std::string io_error(const asio::error_code& ec) const {
    return fmt::format("connection to {}:{} failed: {}", config.host, config.port, ec.message());
  }

  // Writes through TLS or straight to the socket, as the config says, and marks the connection
  // unusable on error.
  asio::awaitable<asio::error_code> write(const std::vector<std::uint8_t>& bytes) {
    auto [ec, n] = config.tls ? co_await asio::async_write(stream, asio::buffer(bytes), kAwait)
                              : co_await asio::async_write(stream.next_layer(), asio::buffer(bytes), kAwait);
    if (ec) usable = false;
    co_return ec;
  }

  asio::awaitable<asio::error_code> read_exact(std::uint8_t* data, std::size_t size) {
    auto [ec, n] = config.tls ? co_await asio::async_read(stream, asio::buffer(data, size), kAwait)
                              : co_await asio::async_read(stream.next_layer(), asio::buffer(data, size), kAwait);
    // Counts bytes rather than success, so a read that got part of a reply before failing still
    // counts as touched.
    if (n > 0) touched = true;
    if (ec) usable = false;
    co_return ec;
  }

  // Splits the encoded body into chunks: a 70000-byte body becomes one chunk of 65535 bytes and
  // one of 4465, each with its 2-byte length, followed by the 00 00 terminator.
  static void append_message(std::vector<std::uint8_t>& out, const Structure& message) {
    std::vector<std::uint8_t> body;
    encode(Value(message), body);
    for (std::size_t at = 0; at < body.size(); at += kMaxChunk) {
      std::size_t size = std::min(kMaxChunk, body.size() - at);
      out.push_back(static_cast<std::uint8_t>(size >> 8));
      out.push_back(static_cast<std::uint8_t>(size));
      out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                 body.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    out.push_back(0);
    out.push_back(0);
  }

  asio::awaitable<std::expected<Structure, std::string>> read_message() {
    std::vector<std::uint8_t> body;
    for (;;) {
      std::array<std::uint8_t, 2> header{};
      if (auto ec = co_await read_exact(header.data(), 2)) co_return std::unexpected(io_error(ec));
      std::size_t size = (std::size_t{header[0]} << 8) | header[1];
      if (size == 0) {
        if (body.empty()) continue;  // a keep-alive between messages
        break;
      }
      // Checked before resizing, so a chunk that would pass 64 MiB is refused without allocating;
      // the connection is marked unusable because the rest of the message stays unread.
      if (body.size() + size > kMaxMessage) {
        usable = false;
        co_return std::unexpected("the server sent a message larger than 64 MiB");
      }
      std::size_t at = body.size();
      body.resize(at + size);
      if (auto ec = co_await read_exact(body.data() + at, size)) co_return std::unexpected(io_error(ec));
    }
    auto value = decode(body);
    // A value that decodes but is not a structure is refused too, and either way the stream is no
    // longer trusted.
    Structure* message = value ? std::get_if<Structure>(&value->data) : nullptr;
    if (message == nullptr) {
      usable = false;
      co_return std::unexpected("malformed message from the server: " +
                                (value ? std::string("not a structure") : value.error()));
    }
    co_return std::move(*message);
  }

  // Sends `messages` together, then reads one summary per message.
  asio::awaitable<std::expected<void, std::string>> exchange(const std::vector<Structure>& messages) {
    std::vector<std::uint8_t> out;
    // All messages go out in one write; the server answers each in order.
    for (const Structure& message : messages) append_message(out, message);
    if (auto ec = co_await write(out)) co_return std::unexpected(io_error(ec));
    std::optional<std::string> failure;
    // Every reply is read even after a FAILURE, so no summary is left behind for the next
    // exchange; only the first failure is reported.
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto reply = co_await read_message();
      if (!reply) co_return std::unexpected(reply.error());
      if (reply->tag == kFailure && !failure) failure = failure_text(*reply);
      // Any other tag, such as a RECORD, means the stream is out of step, so the connection is
      // taken out of reuse.
      if (reply->tag != kSuccess && reply->tag != kFailure && reply->tag != kIgnored) {
        usable = false;
        co_return std::unexpected(fmt::format("unexpected message 0x{:02X} from the server", reply->tag));
      }
    }
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, std::string>{};
  }

  // RESET clears the server's failed state; if the RESET itself fails, the connection is marked
  // unusable and the pool drops it.
  asio::awaitable<void> reset() {
    std::vector<Structure> messages = {Structure{kReset, {}}};
    auto reset = co_await exchange(messages);
    if (!reset) usable = false;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

bool Connection::usable() const { return impl_->usable; }
bool Connection::untouched() const { return !impl_->touched; }
// Clears touched, so untouched() reflects only the reads made for the statement about to run.
void Connection::hand_out() { impl_->touched = false; }
std::uint8_t Connection::major_version() const { return impl_->major; }
std::uint8_t Connection::minor_version() const { return impl_->minor; }

asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> Connection::open(
    asio::any_io_executor executor, const BoltConfig& config) {
  auto impl = std::make_unique<Impl>(executor, config);
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(config.host, config.port, kAwait);
  if (resolve_ec) co_return std::unexpected(impl->io_error(resolve_ec));
  // async_connect tries the resolved endpoints in turn until one accepts.
  auto [connect_ec, endpoint] = co_await asio::async_connect(impl->stream.next_layer(), endpoints, kAwait);
  if (connect_ec) co_return std::unexpected(impl->io_error(connect_ec));
  // Disables Nagle's algorithm, since each statement is one small write that then waits for a
  // reply.
  impl->stream.next_layer().set_option(asio::ip::tcp::no_delay(true));

  if (config.tls) {
    if (config.verify_certificate) {
      // Verification uses the system's default trust store and checks that the certificate matches
      // the configured host name.
      impl->ssl_context.set_default_verify_paths();
      impl->stream.set_verify_mode(asio::ssl::verify_peer);
      impl->stream.set_verify_callback(asio::ssl::host_name_verification(config.host));
    } else {
      impl->stream.set_verify_mode(asio::ssl::verify_none);
    }
    // Sends the host name in the TLS hello (SNI).
    SSL_set_tlsext_host_name(impl->stream.native_handle(), config.host.c_str());
    auto [ec] = co_await impl->stream.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (ec) co_return std::unexpected(fmt::format("TLS handshake with {}:{} failed: {}", config.host, config.port,
                                                  ec.message()));
  }

  // The magic, then four proposals: 5.8 and the eight minor versions below
  // it, then 4.4.
  const std::vector<std::uint8_t> handshake = {0x60, 0x60, 0xB0, 0x17, 0x00, 0x08, 0x08, 0x05, 0x00, 0x00, 0x04,
                                               0x04, 0, 0, 0, 0, 0, 0, 0, 0};
  if (auto ec = co_await impl->write(handshake)) co_return std::unexpected(impl->io_error(ec));
  std::array<std::uint8_t, 4> agreed{};
  if (auto ec = co_await impl->read_exact(agreed.data(), agreed.size())) co_return std::unexpected(impl->io_error(ec));
  // The server's 4-byte answer has the minor version in byte 2 and the major in byte 3; an
  // all-zero answer gives major 0 and is refused just below.
  impl->major = agreed[3];
  impl->minor = agreed[2];
  if (!((impl->major == 5 && impl->minor <= 8) || (impl->major == 4 && impl->minor == 4))) {
    co_return std::unexpected(fmt::format("the server at {}:{} speaks none of Bolt 5.0 to 5.8 and 4.4", config.host,
                                          config.port));
  }

  Map auth;
  // The "none" scheme is used only when both user and password are empty; either one alone still
  // sends basic credentials.
  if (config.user.empty() && config.password.empty()) {
    auth = {{"scheme", "none"}};
  } else {
    auth = {{"scheme", "basic"}, {"principal", config.user}, {"credentials", config.password}};
  }
  Map hello = {{"user_agent", kUserAgent}};
  // bolt_agent is sent only from 5.3 on.
  if (impl->major == 5 && impl->minor >= 3) hello.emplace_back("bolt_agent", Map{{"product", kUserAgent}});
  std::vector<Structure> login;
  // From 5.1 the credentials go in a separate LOGON; for 5.0 and 4.4 they are merged into the
  // HELLO map.
  if (impl->major == 5 && impl->minor >= 1) {
    login = {Structure{kHello, {std::move(hello)}}, Structure{kLogon, {std::move(auth)}}};
  } else {
    for (auto& entry : auth) hello.push_back(std::move(entry));
    login = {Structure{kHello, {std::move(hello)}}};
  }
  // A login FAILURE, such as a wrong password, comes back as the exchange's error.
  auto logged_in = co_await impl->exchange(login);
  if (!logged_in) co_return std::unexpected(logged_in.error());
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

asio::awaitable<std::expected<Rows, std::string>> Connection::run(const std::string& statement, Map parameters,
                                                                  bool want_rows) {
  Impl& impl = *impl_;
  Map extra;
  // The target database is named only when the config sets one.
  if (impl.config.database) extra.emplace_back("db", *impl.config.database);
  std::vector<std::uint8_t> out;
  Impl::append_message(out, Structure{kRun, {statement, std::move(parameters), std::move(extra)}});
  // n = -1 asks for every record at once with PULL, or throws them all away with DISCARD.
  Impl::append_message(out, Structure{want_rows ? kPull : kDiscard, {Map{{"n", -1}}}});
  if (auto ec = co_await impl.write(out)) co_return std::unexpected(impl.io_error(ec));

  Rows rows;
  auto started = co_await impl.read_message();
  if (!started) co_return std::unexpected(started.error());
  // A refused RUN: the server answers the PULL or DISCARD sent with it by IGNORED, which has to be
  // read before RESET so that replies stay lined up.
  if (started->tag == kFailure) {
    std::string failure = failure_text(*started);
    auto ignored = co_await impl.read_message();  // the PULL or DISCARD
    if (!ignored) co_return std::unexpected(ignored.error());
    // A failed RESET leaves the connection marked unusable, but the caller still receives the
    // statement's own failure.
    co_await impl.reset();
    co_return std::unexpected(std::move(failure));
  }
  if (started->tag != kSuccess) {
    impl.usable = false;
    co_return std::unexpected(fmt::format("unexpected message 0x{:02X} from the server", started->tag));
  }
  // Column names come from the "fields" list in RUN's SUCCESS; a name that is not a string becomes
  // an empty string, so positions stay aligned with record values.
  if (const Value* fields = started->fields.empty() ? nullptr : started->fields[0].find("fields")) {
    if (const List* names = fields->get<List>()) {
      for (const Value& name : *names) {
        const std::string* text = name.get<std::string>();
        rows.columns.push_back(text ? *text : std::string());
      }
    }
  }
  for (;;) {
    auto message = co_await impl.read_message();
    if (!message) co_return std::unexpected(message.error());
    if (message->tag == kRecord) {
      const List* values = message->fields.empty() ? nullptr : message->fields[0].get<List>();
      // A RECORD without a list keeps its place as an empty record.
      rows.records.push_back(values ? *values : List{});
      continue;
    }
    if (message->tag == kSuccess) break;
    // A FAILURE while streaming keeps the rows already read: the result succeeds with fetch_error
    // set, after a RESET.
    if (message->tag == kFailure) {
      rows.fetch_error = failure_text(*message);
      co_await impl.reset();
      break;
    }
    // Any other tag leaves the stream out of step, so the connection is not reused.
    impl.usable = false;
    co_return std::unexpected(fmt::format("unexpected message 0x{:02X} from the server", message->tag));
  }
  co_return rows;
}

}  // namespace kova::graph::bolt
