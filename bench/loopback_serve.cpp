// The benchmarks' loopback embedding server as a process of its own, for the
// Python benchmarks: answers every POST with one fixed vector of DIMS values
// per input text. Prints "PORT <n>" and serves until its standard input
// closes.
//
//   loopback_serve [DIMS]
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "loopback_server.hpp"

int main(int argc, char** argv) {
  const std::size_t dims = argc > 1 ? std::stoul(argv[1]) : 64;
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  int port = kova::bench::listen(context, acceptor,
                                 kova::bench::fixed_embeddings(kova::bench::fixed_embedding_json(dims)));
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  std::thread server([&] { context.run(); });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  context.stop();
  server.join();
}
