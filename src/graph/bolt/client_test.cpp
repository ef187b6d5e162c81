/*
 * Drives the Bolt client and connection against a scripted loopback server. The server runs on its
 * own thread with blocking socket calls, while the client side runs coroutines on an io_context in
 * the test thread. Each script checks the tag of every message the client sends and answers with
 * chunked replies, so an out-of-order exchange fails an expectation on the server thread or ends
 * as an error result on the client. The tests cover row fetching with a mid-stream failure,
 * replacement of a dead pooled connection, transient retries, broken or refusing servers, the Bolt
 * 4.4 login, and URI parsing.
 */
#include "graph/bolt/client.hpp"

#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace kova::graph::bolt {
namespace {

using asio::ip::tcp;

// A scripted Bolt server on a loopback port: each accepted connection runs
// the next script, with blocking socket calls on the server's own thread.
class FakeServer {
 public:
  using Script = std::function<void(tcp::socket&)>;

  // Binding to port 0 lets the system choose a free port, which port() reads back; the thread
  // accepts one connection per script, in order, and stops at the first failed accept.
  explicit FakeServer(std::vector<Script> scripts)
      : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), scripts_(std::move(scripts)) {
    // Each accepted socket is local to one loop pass, so it closes when its script returns; the
    // server's close ends the client's reads.
    thread_ = std::thread([this] {
      for (Script& script : scripts_) {
        tcp::socket socket(context_);
        asio::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        script(socket);
      }
    });
  }
  // Closing the acceptor makes any later accept fail, which ends the thread's loop before join.
  ~FakeServer() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Declared before acceptor_ so the context exists when the acceptor is built from it.
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::vector<Script> scripts_;
  std::thread thread_;
};

// Frames one message as a single chunk: a 2-byte big-endian length, the body, then an empty chunk
// that ends the message; a 3-byte body gives 00 03, the three bytes, then 00 00. Bodies above
// 0xFFFF bytes do not fit one header.
std::vector<std::uint8_t> chunked(const Value& message) {
  std::vector<std::uint8_t> body;
  encode(message, body);
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), {0, 0});
  return out;
}

void send(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) { asio::write(socket, asio::buffer(bytes)); }
void reply(tcp::socket& socket, std::uint8_t tag, List fields) { send(socket, chunked(Structure{tag, std::move(fields)})); }

// The next message the client sends.
Structure receive_message(tcp::socket& socket) {
  // Concatenates chunk bodies until an empty chunk ends the message, then decodes them; value()
  // and the dereference expect the client to have sent a well-formed structure.
  std::vector<std::uint8_t> body;
  for (;;) {
    std::uint8_t header[2];
    asio::read(socket, asio::buffer(header));
    std::size_t size = (std::size_t{header[0]} << 8) | header[1];
    if (size == 0) break;
    std::size_t at = body.size();
    body.resize(at + size);
    asio::read(socket, asio::buffer(body.data() + at, size));
  }
  return *decode(body).value().get<Structure>();
}

std::uint8_t receive(tcp::socket& socket) { return receive_message(socket).tag; }

// Reads the client's handshake and answers with `version`; returns the
// client's proposals.
std::vector<std::uint8_t> agree(tcp::socket& socket, const std::vector<std::uint8_t>& version) {
  // The client's 20 bytes are 4 bytes of magic followed by four 4-byte version proposals; the
  // magic is dropped, leaving the 16 proposal bytes.
  std::vector<std::uint8_t> handshake(20);
  asio::read(socket, asio::buffer(handshake));
  // The answer is sent as given, so a case can reply with bytes the client must refuse.
  send(socket, version);
  return {handshake.begin() + 4, handshake.end()};
}

// Handshake at Bolt 5.4, HELLO and LOGON answered.
void greet(tcp::socket& socket) {
  // The client reads the fourth byte as the major version and the third as the minor, so {0, 0, 4,
  // 5} agrees on 5.4, which takes the HELLO-then-LOGON path.
  agree(socket, {0, 0, 4, 5});
  EXPECT_EQ(receive(socket), 0x01);
  reply(socket, 0x70, {Map{{"server", "Neo4j/5.26.0"}}});
  EXPECT_EQ(receive(socket), 0x6A);
  reply(socket, 0x70, {Map{}});
}

template <class T>
T run(asio::io_context& context, asio::awaitable<T> work) {
  auto done = asio::co_spawn(context, std::move(work), asio::use_future);
  context.restart();
  context.run();
  return done.get();
}

BoltConfig config_for(const FakeServer& server) {
  // A non-empty user and password make the client log in with the basic scheme.
  BoltConfig config;
  config.host = "127.0.0.1";
  config.port = server.port();
  config.user = "neo4j";
  config.password = "secret";
  return config;
}

TEST(BoltClientTest, RowsFailuresAndResetOnOneConnection) {
  // A single script serves both statements, so the test also shows that a failure followed by
  // RESET leaves the connection pooled and reusable.
  FakeServer server({[](tcp::socket& socket) {
    greet(socket);
    // A statement with two rows, the second cut short by a failure.
    EXPECT_EQ(receive(socket), 0x10);
    // RUN then PULL, because this statement wants rows; the second statement sends DISCARD
    // instead.
    EXPECT_EQ(receive(socket), 0x3F);
    reply(socket, 0x70, {Map{{"fields", List{"source", "n"}}}});
    reply(socket, 0x71, {List{"Alice", 1}});
    // The FAILURE after one RECORD ends the fetch: the client keeps the row, stores the failure
    // text and answers with RESET.
    reply(socket, 0x7F, {Map{{"code", "Neo.DatabaseError.General.UnknownError"}, {"message", "gone"}}});
    EXPECT_EQ(receive(socket), 0x0F);
    reply(socket, 0x70, {Map{}});
    // A statement the server refuses: its DISCARD is ignored, then RESET.
    EXPECT_EQ(receive(socket), 0x10);
    EXPECT_EQ(receive(socket), 0x2F);
    // This failure carries neo4j_code rather than code, which exercises the client's second key;
    // the IGNORED that follows answers the DISCARD.
    reply(socket, 0x7F, {Map{{"neo4j_code", "Neo.ClientError.Statement.SyntaxError"}, {"message", "bad"}}});
    reply(socket, 0x7E, {});
    EXPECT_EQ(receive(socket), 0x0F);
    reply(socket, 0x70, {Map{}});
  }});
  asio::io_context context;
  auto client = run(context, Client::connect(context.get_executor(), config_for(server))).value();
  auto rows = run(context, client->run("MATCH", Map{}, true));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"source", "n"}));
  ASSERT_EQ(rows->records.size(), 1u);
  EXPECT_EQ(*rows->at(rows->records[0], "source")->get<std::string>(), "Alice");
  // A mid-stream failure still yields rows: the error joins code and message with ": ".
  EXPECT_EQ(rows->fetch_error, "Neo.DatabaseError.General.UnknownError: gone");
  auto refused = run(context, client->run("NOT CYPHER", Map{}, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Neo.ClientError.Statement.SyntaxError: bad");
}

TEST(BoltClientTest, ADeadPooledConnectionIsReplaced) {
  FakeServer server({[](tcp::socket& socket) {
                       greet(socket);
                       // The first connection dies after login; the sleep lets the close reach the
                       // client before the pooled connection is used.
                       socket.close();  // the server drops the idle connection
                     },
                     [](tcp::socket& socket) {
                       greet(socket);
                       // This second connection exists only because the pooled one failed before
                       // reading any byte of its reply.
                       EXPECT_EQ(receive(socket), 0x10);
                       EXPECT_EQ(receive(socket), 0x2F);
                       // SUCCESS for RUN with an empty field list, then SUCCESS for DISCARD.
                       reply(socket, 0x70, {Map{{"fields", List{}}}});
                       reply(socket, 0x70, {Map{}});
                     }});
  asio::io_context context;
  auto client = run(context, Client::connect(context.get_executor(), config_for(server))).value();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto done = run(context, client->run("CREATE ()", Map{}, false));
  EXPECT_TRUE(done.has_value()) << done.error();
}

TEST(BoltClientTest, TransientFailuresAreRetried) {
  FakeServer server({[](tcp::socket& socket) {
    greet(socket);
    // Two deadlock failures and then a success, all on one connection: each failure is followed by
    // RESET, which keeps the connection pooled, and three attempts stay under the limit of five.
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(receive(socket), 0x10);
      EXPECT_EQ(receive(socket), 0x2F);
      if (attempt < 2) {
        reply(socket, 0x7F, {Map{{"code", "Neo.TransientError.Transaction.DeadlockDetected"}, {"message", "x"}}});
        reply(socket, 0x7E, {});
        EXPECT_EQ(receive(socket), 0x0F);
        reply(socket, 0x70, {Map{}});
      } else {
        reply(socket, 0x70, {Map{{"fields", List{}}}});
        reply(socket, 0x70, {Map{}});
      }
    }
  }});
  asio::io_context context;
  auto client = run(context, Client::connect(context.get_executor(), config_for(server))).value();
  auto done = run(context, client->run("MERGE ()", Map{}, false));
  EXPECT_TRUE(done.has_value()) << done.error();
}

TEST(BoltClientTest, BadServersEndAsErrors) {
  struct Case {
    std::vector<std::uint8_t> version;
    std::vector<std::uint8_t> after_login;  // what the server sends once HELLO and LOGON arrived
    std::string error;
  };
  // FAILURE answers the HELLO and IGNORED the LOGON, so each login message gets its summary and
  // the failure text reaches the caller.
  auto refusal = chunked(Structure{0x7F, {Map{{"code", "Neo.ClientError.Security.Unauthorized"}, {"message", "no"}}}});
  auto ignored = chunked(Structure{0x7E, {}});
  refusal.insert(refusal.end(), ignored.begin(), ignored.end());
  const Case cases[] = {
      {{0, 0, 0, 0}, {}, "speaks none of Bolt 5.0 to 5.8 and 4.4"},
      {{0, 0, 4, 5}, {0x00, 0x03, 0xB1, 0x70, 0xC4, 0x00, 0x00}, "malformed message from the server: unknown marker 0xC4"},
      {{0, 0, 4, 5}, {0x00, 0x10, 0xB1}, "failed: End of file"},  // a chunk cut short
      {{0, 0, 4, 5}, refusal, "Neo.ClientError.Security.Unauthorized: no"},
  };
  for (const Case& c : cases) {
    // Capturing c by reference is fine: the server's destructor joins its thread before the loop
    // moves on.
    FakeServer server({[&c](tcp::socket& socket) {
      agree(socket, c.version);
      // Only the all-zero case stops here, since the client sends nothing after refusing the
      // version.
      if (c.version[3] == 0) return;
      // HELLO and LOGON, since every other case agrees on 5.4.
      receive(socket);
      receive(socket);
      send(socket, c.after_login);
    }});
    asio::io_context context;
    auto client = run(context, Client::connect(context.get_executor(), config_for(server)));
    ASSERT_FALSE(client.has_value()) << c.error;
    // Matched as a substring, because I/O errors are prefixed with the host and port.
    EXPECT_NE(client.error().find(c.error), std::string::npos) << client.error();
  }
}

TEST(BoltClientTest, AServerAtBolt44LogsInWithHello) {
  FakeServer server({[](tcp::socket& socket) {
    // Proposals: 5.8 with the eight minor versions below it, then 4.4.
    EXPECT_EQ(agree(socket, {0, 0, 4, 4}), (std::vector<std::uint8_t>{0, 8, 8, 5, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
    Structure hello = receive_message(socket);
    EXPECT_EQ(hello.tag, 0x01);
    // Below 5.1 the credentials travel inside HELLO, so one message arrives and one reply closes
    // the login.
    const Value* credentials = hello.fields.at(0).find("credentials");
    ASSERT_NE(credentials, nullptr);
    EXPECT_EQ(*credentials->get<std::string>(), "secret");
    reply(socket, 0x70, {Map{}});
  }});
  asio::io_context context;
  auto connection = run(context, Connection::open(context.get_executor(), config_for(server)));
  ASSERT_TRUE(connection.has_value()) << connection.error();
  // The answer {0, 0, 4, 4} puts 4 in both the major byte and the minor byte.
  EXPECT_EQ((*connection)->major_version(), 4);
  EXPECT_EQ((*connection)->minor_version(), 4);
}

TEST(BoltClientTest, UrisAreParsedOrRefused) {
  // Without an explicit port, the port already in the config (7687 here) is kept, and no scheme
  // suffix means no TLS.
  auto plain = parse_bolt_uri("neo4j://db.example");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->host, "db.example");
  EXPECT_EQ(plain->port, "7687");
  EXPECT_FALSE(plain->tls);
  // Brackets let an IPv6 host keep its colons, and a trailing slash is accepted.
  auto tls = parse_bolt_uri("bolt+s://[::1]:7000/");
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(tls->host, "::1");
  EXPECT_EQ(tls->port, "7000");
  EXPECT_TRUE(tls->tls && tls->verify_certificate);
  auto self_signed = parse_bolt_uri("neo4j+ssc://h:1");
  ASSERT_TRUE(self_signed.has_value());
  EXPECT_FALSE(self_signed->verify_certificate);
  // These are refused in turn for a missing scheme, an unsupported scheme, an empty host, port 0,
  // a non-numeric port, user info and a path.
  for (const char* bad : {"localhost:7687", "http://h", "bolt://", "bolt://h:0", "bolt://h:x", "bolt://u:p@h",
                          "bolt://h/db"}) {
    EXPECT_FALSE(parse_bolt_uri(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kova::graph::bolt
