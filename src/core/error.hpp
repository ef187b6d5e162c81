// The one error type of Kova. Every fallible operation returns Result<T>;
// nothing throws across a component boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kova {

// The variants, in their fixed order. Each one renders with its own prefix.
enum class ErrorKind {
  Llm,
  Embedding,
  VectorStore,
  History,
  Config,
  Serialization,
  Http,
  Json,
  Sqlite,
  Reranker,
  GraphStore,
  NotFound,
  Other,
};

// A variant plus its payload text. Plain value, safe to move between threads.
class KovaError {
 public:
  KovaError(ErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // The display text: the variant's prefix followed by the payload
  // ("Not found: memory ..."); `Other` has no prefix.
  std::string display() const;

  friend bool operator==(const KovaError&, const KovaError&) = default;

 private:
  ErrorKind kind_;
  std::string payload_;
};

// The display prefix of `kind` ("LLM error: ", ..., "" for Other).
std::string_view error_prefix(ErrorKind kind);

// The variant's name in snake case ("llm", "vector_store", "not_found", ...),
// as bindings expose it.
std::string_view error_kind_name(ErrorKind kind);

template <class T>
using Result = std::expected<T, KovaError>;

// Shorthand for the failing side of a Result: `return fail(ErrorKind::Config, "...")`.
inline std::unexpected<KovaError> fail(ErrorKind kind, std::string payload) {
  return std::unexpected(KovaError(kind, std::move(payload)));
}

}  // namespace kova
