/*
 * Checks the status helpers: reason phrases with the placeholder for unlisted codes, error text
 * built from a body and its cut at 500 bytes, lossy UTF-8 on truncated, surrogate and stray
 * sequences, and URL joining.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

namespace kova::net {
namespace {

TEST(HttpStatusTest, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

TEST(HttpStatusTest, StatusErrorTextCarriesTheBody) {
  EXPECT_EQ(status_error_text({429, "slow down"}), "HTTP 429 Too Many Requests: slow down");
  EXPECT_EQ(status_error_text({599, ""}), "HTTP 599 <unknown status code>: ");
  // A large reply is cut, on a character boundary, saying how long it was.
  std::string big = std::string(499, 'a') + "\xC3\xA9" + std::string(50'000'000, 'b');
  // The body is 499 + 2 + 50,000,000 = 50,000,501 bytes; the two-byte character straddles byte 500
  // and is dropped whole.
  EXPECT_EQ(status_error_text({500, big}),
            "HTTP 500 Internal Server Error: " + std::string(499, 'a') + "... (50000501 bytes in all)");
  // Exactly 500 bytes is kept whole; 501 bytes is cut to 500 with the size appended.
  std::string edge(500, 'c');
  EXPECT_EQ(body_excerpt(edge), edge);
  EXPECT_EQ(body_excerpt(edge + "d"), edge + "... (501 bytes in all)");
}

TEST(HttpStatusTest, LossyUtf8ReplacesBrokenSequences) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Each broken sequence yields one replacement, except stray continuation bytes, which are
  // replaced one by one.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},             // truncated before ASCII
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},           // a surrogate
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // stray continuation bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.bytes), c.text);
}

TEST(HttpStatusTest, JoinUrlDropsTrailingSlashes) {
  EXPECT_EQ(join_url("http://h/v1", "/embeddings"), "http://h/v1/embeddings");
  EXPECT_EQ(join_url("http://h/v1/", "/embeddings"), "http://h/v1/embeddings");
  EXPECT_EQ(join_url("http://h/v1///", "/chat/completions"), "http://h/v1/chat/completions");
  // An empty base leaves the path alone.
  EXPECT_EQ(join_url("", "/embeddings"), "/embeddings");
}

}  // namespace
}  // namespace kova::net
