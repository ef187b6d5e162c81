/*
 * Checks that display puts each kind's prefix before the payload, that a not-found memory message
 * ends with the identifier, and that fail yields the error side of a Result.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/uuid.hpp"

namespace kova {
namespace {

TEST(KovaErrorTest, DisplayPutsTheVariantPrefixBeforeThePayload) {
  struct Case {
    ErrorKind kind;
    const char* display;
  };
  // One row per enumerator, so a new ErrorKind without a row here has its prefix untested.
  const Case cases[] = {
      {ErrorKind::Llm, "LLM error: boom"},
      {ErrorKind::Embedding, "Embedding error: boom"},
      {ErrorKind::VectorStore, "Vector store error: boom"},
      {ErrorKind::History, "History DB error: boom"},
      {ErrorKind::Config, "Configuration error: boom"},
      {ErrorKind::Serialization, "Serialization error: boom"},
      {ErrorKind::Http, "HTTP error: boom"},
      {ErrorKind::Json, "JSON error: boom"},
      {ErrorKind::Sqlite, "SQLite error: boom"},
      {ErrorKind::Reranker, "Reranker error: boom"},
      {ErrorKind::GraphStore, "Graph store error: boom"},
      {ErrorKind::NotFound, "Not found: boom"},
      {ErrorKind::Other, "boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KovaError(c.kind, "boom").display(), c.display);
  }
}

TEST(KovaErrorTest, NotFoundMemoryEndsWithTheIdentifier) {
  Uuid id = new_memory_id();
  std::string display = KovaError(ErrorKind::NotFound, "memory " + id.to_string()).display();
  EXPECT_EQ(display, "Not found: memory " + id.to_string());
  // Comparing the last 36 characters with the identifier confirms that nothing follows it in the
  // display text.
  EXPECT_EQ(display.substr(display.size() - 36), id.to_string());
}

TEST(KovaErrorTest, FailBuildsTheUnexpectedSide) {
  // fail returns std::unexpected, which converts implicitly into the failing Result<int>.
  Result<int> result = fail(ErrorKind::Other, "plain words");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Other);
  EXPECT_EQ(result.error().display(), "plain words");
}

}  // namespace
}  // namespace kova
