// The storage and scans behind FlatIndex, without locking: one block per
// user, agent and vector length, each with its vectors in contiguous rows
// and its norm, payload, run and text columns side by side, so that a
// search for a user or an agent reads their rows one after another.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/records.hpp"
#include "core/uuid.hpp"
#include "vector/distance.hpp"
#include "vector/internal/id_table.hpp"
#include "vector/internal/kernels.hpp"
#include "vector/internal/scope_interner.hpp"
#include "vector/internal/text_postings.hpp"
#include "vector/vector_index.hpp"

namespace kova::vector {

// Not thread-safe: FlatIndex guards it. Every mutation either completes or,
// when it throws (std::bad_alloc), leaves the table as it was.
class FlatTable {
 public:
  explicit FlatTable(DistanceMetric metric = DistanceMetric::Cosine,
                     internal::Isa isa = internal::best_isa());
  ~FlatTable();
  FlatTable(const FlatTable&) = delete;
  FlatTable& operator=(const FlatTable&) = delete;

  void insert(const Uuid& id, std::span<const float> vector, Json payload);
  // False when `id` is not stored (the payload is dropped).
  bool update(const Uuid& id, std::optional<std::span<const float>> vector,
              std::optional<Json> payload);
  void remove(const Uuid& id);
  std::optional<std::pair<std::vector<float>, Json>> get(const Uuid& id) const;
  std::vector<VectorSearchResult> search(std::span<const float> query, std::size_t limit,
                                         const MemoryFilter* filter) const;
  // Entries whose "text" shares words with `query`, ranked by BM25 (scores
  // are BM25 sums), equal scores in creation order.
  std::vector<VectorSearchResult> text_search(std::string_view query, std::size_t limit,
                                              const MemoryFilter* filter) const;
  // The two rankings, each of its best `depth`, fused (see fuse()).
  std::vector<VectorSearchResult> hybrid_search(std::span<const float> query_vector, std::string_view query,
                                                std::size_t limit, std::size_t depth, std::size_t k,
                                                const MemoryFilter* filter) const;
  std::vector<std::pair<Uuid, Json>> list(const MemoryFilter* filter,
                                          std::optional<std::size_t> limit) const;
  void reset() noexcept;

  std::size_t size() const;
  std::string_view kernel_name() const { return internal::isa_name(isa_); }
  // Bytes held beyond the vectors themselves, the payload values and the
  // keyword index.
  std::size_t overhead_bytes() const;
  // Bytes the keyword index holds.
  std::size_t text_index_bytes() const;

 private:
  struct Block;
  struct Location {
    Block* block;
    std::uint32_t slot;
  };
  struct Candidate;
  struct Codes;
  struct Ranked;

  std::vector<Ranked> vector_ranking(std::span<const float> query, std::size_t limit,
                                     const MemoryFilter* filter) const;
  std::vector<Ranked> word_ranking(std::string_view query, std::size_t limit, const MemoryFilter* filter) const;
  std::vector<VectorSearchResult> results(const std::vector<Ranked>& ranked) const;

  std::optional<std::uint32_t> entry_of(const Uuid& id) const;
  const Uuid& id_at(const Block& block, std::uint32_t slot) const;
  // The block of the scope in `codes` for vectors of length `dim`, made
  // when missing; an empty one made here goes again with drop_if_empty().
  Block& block_for(std::size_t dim, const Codes& codes);
  void drop_if_empty(Block* block) noexcept;
  // Makes room for one more entry number. Throws before changing anything.
  void reserve_entry();
  // Gives up entry `number`: the last entry takes its number.
  void forget_entry(std::uint32_t number) noexcept;
  // After an entry moved into `slot`: points its number and its text's
  // number there.
  void relocated(Block& block, std::uint32_t slot) noexcept;
  // Gives back what an entry held: its scope values and its text's words.
  void release(const Codes& codes, const std::vector<std::string>& words) noexcept;

  const DistanceMetric metric_;
  const internal::Isa isa_;
  const internal::DotKernel dot_;
  const internal::ScreenKernel screen_;  // null: every passing row is scored exactly
  std::vector<std::unique_ptr<Block>> blocks_;    // in creation order; null: dropped
  std::size_t dropped_ = 0;                        // null entries in blocks_
  std::vector<std::vector<Block*>> by_user_;       // by user code: that user's blocks
  // Every entry has a number: its identifier and where it is stored.
  std::vector<Uuid> ids_;
  std::vector<Location> at_;
  internal::IdTable ids_table_;                    // identifier -> number
  internal::ScopeInterner scopes_;
  internal::TextPostings text_;
  std::vector<Location> text_at_;  // by text number
};

}  // namespace kova::vector
