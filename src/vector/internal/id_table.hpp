// Identifier -> slot map for the flat index: open addressing with linear
// probing over 4-byte buckets that index into the identifier column, so an
// entry costs a few bytes instead of a node allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/uuid.hpp"

namespace kova::vector::internal {

class IdTable {
 public:
  // Every call takes `ids`, the column the slots index into.
  std::optional<std::uint32_t> find(const Uuid& id, std::span<const Uuid> ids) const;

  // Makes room for `count` entries; may rehash. The only call that allocates.
  void reserve(std::size_t count, std::span<const Uuid> ids);

  // `id` must be absent and reserve() must have made room.
  void insert(const Uuid& id, std::uint32_t slot, std::span<const Uuid> ids) noexcept;

  // Removes `id`, which must be present.
  void erase(const Uuid& id, std::span<const Uuid> ids) noexcept;

  // Points `id`, which must be present, at `slot`.
  void relink(const Uuid& id, std::uint32_t slot, std::span<const Uuid> ids) noexcept;

  void clear() noexcept;
  std::size_t bytes() const { return buckets_.capacity() * sizeof(std::uint32_t); }

 private:
  std::size_t home(const Uuid& id) const;
  std::size_t position(const Uuid& id, std::span<const Uuid> ids) const;  // bucket holding id, or npos

  std::vector<std::uint32_t> buckets_;  // slot + 1, 0 when empty; size is a power of two
  std::size_t count_ = 0;
};

}  // namespace kova::vector::internal
