/*
 * Maps identifiers to slots by linear probing over a power-of-two bucket array that stores no
 * identifiers itself. Each bucket holds slot + 1, or 0 when empty, and lookups compare through the
 * caller's ids span, which is indexed by slot. reserve must make room before insert, which never
 * grows the array.
 */
#include "vector/internal/id_table.hpp"

#include <functional>

namespace kova::vector::internal {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

std::size_t IdTable::home(const Uuid& id) const {
  // Masking works because reserve only makes power-of-two sizes.
  return std::hash<Uuid>{}(id) & (buckets_.size() - 1);
}

std::size_t IdTable::position(const Uuid& id, std::span<const Uuid> ids) const {
  if (buckets_.empty()) return kNone;
  std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    std::uint32_t b = buckets_[i];
    // An empty bucket ends the probe run, so the id is absent.
    if (b == 0) return kNone;
    if (ids[b - 1] == id) return i;
  }
}

std::optional<std::uint32_t> IdTable::find(const Uuid& id, std::span<const Uuid> ids) const {
  std::size_t i = position(id, ids);
  if (i == kNone) return std::nullopt;
  return buckets_[i] - 1;
}

void IdTable::reserve(std::size_t count, std::span<const Uuid> ids) {
  // Load stays at or below 0.7 so that probes stay short.
  std::size_t needed = 16;
  while (needed * 7 < count * 10) needed *= 2;
  if (needed <= buckets_.size()) return;
  std::vector<std::uint32_t> old(needed, 0);
  old.swap(buckets_);
  std::size_t mask = buckets_.size() - 1;
  for (std::uint32_t b : old) {
    if (b == 0) continue;
    std::size_t i = home(ids[b - 1]);
    while (buckets_[i] != 0) i = (i + 1) & mask;
    buckets_[i] = b;
  }
}

// Does not check for an existing id, so the caller inserts only absent ones.
void IdTable::insert(const Uuid& id, std::uint32_t slot, std::span<const Uuid>) noexcept {
  std::size_t mask = buckets_.size() - 1;
  std::size_t i = home(id);
  while (buckets_[i] != 0) i = (i + 1) & mask;
  buckets_[i] = slot + 1;
  ++count_;
}

void IdTable::erase(const Uuid& id, std::span<const Uuid> ids) noexcept {
  std::size_t hole = position(id, ids);
  if (hole == kNone) return;
  std::size_t mask = buckets_.size() - 1;
  buckets_[hole] = 0;
  --count_;
  // Backward-shift deletion: pull later members of the probe run into the
  // hole when their home allows it, so no tombstones are needed.
  for (std::size_t j = (hole + 1) & mask; buckets_[j] != 0; j = (j + 1) & mask) {
    std::size_t h = home(ids[buckets_[j] - 1]);
    // The move is allowed when the hole lies on j's probe path from its home, so j stays
    // reachable.
    if (((j - h) & mask) >= ((j - hole) & mask)) {
      buckets_[hole] = buckets_[j];
      buckets_[j] = 0;
      hole = j;
    }
  }
}

void IdTable::relink(const Uuid& id, std::uint32_t slot, std::span<const Uuid> ids) noexcept {
  // Matching goes through the stored slot, so ids must still show id at its old slot when this is
  // called.
  std::size_t i = position(id, ids);
  if (i != kNone) buckets_[i] = slot + 1;
}

void IdTable::clear() noexcept {
  buckets_.clear();
  // After this, reserve is needed again before any insert.
  buckets_.shrink_to_fit();
  count_ = 0;
}

}  // namespace kova::vector::internal
