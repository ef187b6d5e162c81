// How the engine changes a memory and records the change in the history.
// When the durable index shares the history's file, both commit in one
// transaction, so that after a crash at any instant the index and the
// history agree. Otherwise the row is written first and taken back when the
// index change fails: a call that fails leaves neither.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "history/sqlite_history.hpp"
#include "vector/flat_index.hpp"
#include "vector/vector_index.hpp"

namespace kova::store {

// Shared by all concurrent engine calls, like the stores it holds.
class MemoryWriter {
 public:
  MemoryWriter(std::shared_ptr<vector::VectorIndex> index, std::shared_ptr<history::SqliteHistory> history);

  // Stores the entry and writes an ADD row of `text`.
  asio::awaitable<Result<void>> add(Uuid id, std::span<const float> vector, Json payload, std::string text);

  struct NewMemory {
    Uuid id;
    std::span<const float> vector;
    Json payload;
    std::string text;
  };
  // Stores the entries in order, each as add() would. With the index in
  // process (nothing of it survives a crash anyway) their rows go to the
  // history in one batch first; an index that persists gets each row beside
  // its own change, so a crash leaves at most one row ahead of the index.
  // On a failure the entries before it stay stored, each with its row, and
  // the failing one and those after it leave neither.
  asio::awaitable<Result<void>> add_all(std::vector<NewMemory> memories);
  // Replaces the entry's vector and payload and writes an UPDATE row.
  asio::awaitable<Result<void>> update(Uuid id, std::span<const float> vector, Json payload,
                                       std::optional<std::string> old_text, std::string new_text);
  // Removes the entry (absent is no error) and writes a DELETE row.
  asio::awaitable<Result<void>> remove(Uuid id, std::optional<std::string> old_text);
  // Empties the index, then the history.
  asio::awaitable<Result<void>> reset();

  // Whether the index and the history commit together.
  bool shares_file() const { return journal_ != nullptr; }

 private:
  std::shared_ptr<vector::VectorIndex> index_;
  std::shared_ptr<history::SqliteHistory> history_;
  std::shared_ptr<vector::FlatIndex> journal_;  // the index, when it lives on the history's connection
  bool in_process_ = false;                      // the index lives only in this process's memory
};

}  // namespace kova::store
