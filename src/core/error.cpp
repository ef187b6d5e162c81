/*
 * Maps each ErrorKind to its display prefix and its snake-case name, and joins prefix and payload
 * into a KovaError's display text.
 */
#include "core/error.hpp"

namespace kova {

std::string_view error_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Llm: return "LLM error: ";
    case ErrorKind::Embedding: return "Embedding error: ";
    case ErrorKind::VectorStore: return "Vector store error: ";
    case ErrorKind::History: return "History DB error: ";
    case ErrorKind::Config: return "Configuration error: ";
    case ErrorKind::Serialization: return "Serialization error: ";
    case ErrorKind::Http: return "HTTP error: ";
    case ErrorKind::Json: return "JSON error: ";
    case ErrorKind::Sqlite: return "SQLite error: ";
    case ErrorKind::Reranker: return "Reranker error: ";
    case ErrorKind::GraphStore: return "Graph store error: ";
    case ErrorKind::NotFound: return "Not found: ";
    // Other maps to an empty prefix, so its display text is the payload alone.
    case ErrorKind::Other: return "";
  }
  // The switch has no default, so a value outside the named enumerators, such as one cast from an
  // integer, falls through to this empty prefix.
  return "";
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Llm: return "llm";
    case ErrorKind::Embedding: return "embedding";
    case ErrorKind::VectorStore: return "vector_store";
    case ErrorKind::History: return "history";
    case ErrorKind::Config: return "config";
    case ErrorKind::Serialization: return "serialization";
    case ErrorKind::Http: return "http";
    case ErrorKind::Json: return "json";
    case ErrorKind::Sqlite: return "sqlite";
    case ErrorKind::Reranker: return "reranker";
    case ErrorKind::GraphStore: return "graph_store";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Other: return "other";
  }
  // Out-of-range values fall back to the name of Other, matching the empty prefix error_prefix
  // gives them.
  return "other";
}

std::string KovaError::display() const {
  std::string text(error_prefix(kind_));
  text += payload_;
  return text;
}

}  // namespace kova
