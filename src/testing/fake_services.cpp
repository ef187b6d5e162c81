/*
 * Runs the Python fake-services script as a child process, with the child's stdin and stdout on
 * pipes. The first output line "PORT n" gives the port it listens on. Each helper builds a JSON
 * request and sends it over HTTP with libcurl to a /_control/ path on that port; requests() parses
 * the list the server recorded. The destructor closes the child's stdin so the server exits, then
 * reaps it.
 */
#include "testing/fake_services.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <curl/curl.h>

// Passed to posix_spawnp, so the child inherits the test process's environment.
extern char** environ;

namespace kova::testing {
namespace {

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA, and
// returns the full byte count so libcurl carries on.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

FakeServices::FakeServices() {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin becomes the read end of in_pipe and stdout the write end of out_pipe. The
  // child's copies of the other ends are closed, so EOF on stdin depends only on the parent
  // closing in_pipe[1].
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::string script = std::string(KOVA_SOURCE_DIR) + "/tests/support/fake_services.py";
  char* argv[] = {const_cast<char*>("python3"), script.data(), nullptr};
  // posix_spawnp looks up "python3" on PATH.
  if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start python3");
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent keeps only the write end of the child's stdin and the read end of its stdout.
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  FILE* out = fdopen(out_pipe[0], "r");
  char line[64] = {};
  // The line buffer is 64 bytes and must start with "PORT <number>", for example "PORT 40123"; a
  // missing or malformed line throws.
  if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr || std::sscanf(line, "PORT %d", &port_) != 1) {
    throw std::runtime_error("fake services did not start");
  }
  std::fclose(out);
}

FakeServices::~FakeServices() {
  // The server sees EOF on its stdin and exits; waitpid then blocks until it does and reaps it.
  close(stdin_fd_);  // the server exits when its input closes
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string FakeServices::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Any method other than "POST" is sent as a plain GET, since only POST sets a body. Only transport
// errors throw. An HTTP error status still returns its body.
std::string FakeServices::control(std::string_view method, std::string_view path, const std::string& body) const {
  CURL* easy = curl_easy_init();
  std::string target = url(path);
  std::string response;
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  if (method == "POST") {
    // libcurl does not copy CURLOPT_POSTFIELDS, so `body` must stay alive until curl_easy_perform
    // returns, which it does here.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
  CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) throw std::runtime_error("control request failed");
  return response;
}

void FakeServices::reply(std::string_view kind, int status, const Json& body, int delay_ms, bool hold,
                         const Json& headers, std::string_view match) {
  Json reply = {{"kind", kind},         {"status", status}, {"body", body},
                {"delay_ms", delay_ms}, {"hold", hold},     {"headers", headers}};
  // The "match" key is left out when empty, so the reply applies to any request.
  if (!match.empty()) reply["match"] = match;
  control("POST", "/_control/reply", reply.dump());
}

void FakeServices::reply_raw(std::string_view kind, int status, std::string_view body, int delay_ms) {
  // Bytes travel as latin-1 code points so that invalid UTF-8 survives.
  std::string latin1;
  // Each byte becomes one code point from 0 to 255, encoded as UTF-8. For example, 0xE9 gives
  // 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9, while bytes below 0x80 pass through
  // unchanged.
  for (unsigned char c : body) {
    if (c < 0x80) {
      latin1.push_back(static_cast<char>(c));
    } else {
      latin1.push_back(static_cast<char>(0xC0 | (c >> 6)));
      latin1.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  Json reply = {{"kind", kind}, {"status", status}, {"body", latin1}, {"raw", true},
                {"latin1", true}, {"delay_ms", delay_ms}};
  control("POST", "/_control/reply", reply.dump());
}

Json FakeServices::requests() const { return Json::parse(control("GET", "/_control/requests", "")); }

void FakeServices::chat(std::string_view content, std::string_view match) {
  // Builds {"choices":[{"message":{"content": content}}]} as the body of a 200 chat reply.
  Json body = {{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}};
  Json reply = {{"kind", "chat"}, {"status", 200}, {"body", body}};
  if (!match.empty()) reply["match"] = match;
  control("POST", "/_control/reply", reply.dump());
}

// Lets the server send the replies that were queued with `hold`.
void FakeServices::release() { control("POST", "/_control/release", "{}"); }

void FakeServices::reset() { control("POST", "/_control/reset", "{}"); }

}  // namespace kova::testing
