// How an HTTP status and body become error text: the first two bytes are the
// status, the rest the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  long status = data[0] * 256L + data[1];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The lossy decoding is valid UTF-8, so decoding it again changes nothing.
  std::string text = kova::net::to_utf8_lossy(body);
  if (kova::net::to_utf8_lossy(text) != text) std::abort();
  // An excerpt stays short whatever the body: 500 bytes, each at most one
  // replacement character, and the length note.
  std::string excerpt = kova::net::body_excerpt(body);
  if (excerpt.size() > 500 * 3 + 64) std::abort();
  kova::net::HttpResponse response{status, std::string(body)};
  std::string message = kova::net::status_error_text(response);
  if (message.find(excerpt) == std::string::npos) std::abort();
  return 0;
}
