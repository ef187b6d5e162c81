// Bulk raw add: memories per second when each add brings 1,000 messages (one
// embedding request), history in memory, the loopback server answering with
// vectors of DIMS values.
//
//   bulk_add_bench [MEMORIES] [DIMS]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "loopback_engine.hpp"
#include "loopback_server.hpp"

int main(int argc, char** argv) {
  const std::size_t memories = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const std::size_t dims = argc > 2 ? std::stoul(argv[2]) : 1536;

  asio::io_context server_context;
  asio::ip::tcp::acceptor acceptor(server_context);
  int port = kova::bench::listen(server_context, acceptor,
                                 kova::bench::fixed_embeddings(kova::bench::fixed_embedding_json(dims)));
  std::thread server([&] { server_context.run(); });

  kova::runtime::Runtime runtime(2);
  auto start = std::chrono::steady_clock::now();
  auto engine = kova::bench::filled_engine(runtime, port, memories, 100);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu memories of %zu dims in %.2f s: %.0f memories/s\n", memories, dims, seconds, memories / seconds);

  engine.reset();
  server_context.stop();
  server.join();
}
