#include "vector/internal/chunk_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>

namespace kova::vector::internal {
namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Chunks per slab: the fewest whose slab covers at least one huge page and
// leaves at most 1/32 of it on small pages past the last whole one; failing
// that, the least such share up to 64 chunks. 96 KB chunks (64 rows of 384
// or 768 dimensions, 16 of 1,536) take 22 to a slab: 2 MB and 64 KB.
std::size_t chunks_per_slab(std::size_t chunk) {
  const std::size_t least = (ChunkPool::kHugePage + chunk - 1) / chunk;
  std::size_t best = least;
  double best_share = 1.0;
  for (std::size_t k = least; k <= 64; ++k) {
    const std::size_t bytes = k * chunk;
    const double share = static_cast<double>(bytes % ChunkPool::kHugePage) / static_cast<double>(bytes);
    if (share <= 1.0 / 32) return k;
    if (share < best_share) best = k, best_share = share;
  }
  return best;
}

// A slab starts on a huge page: map a huge page more than it needs and
// unmap what lies outside the aligned part.
std::uintptr_t map_slab(std::size_t size) {
  const std::size_t align = ChunkPool::kHugePage;
  void* p = ::mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t base = round_up(start, align);
  if (base > start) ::munmap(p, base - start);
  if (std::uintptr_t end = start + size + align; end > base + size) {
    ::munmap(reinterpret_cast<void*>(base + size), end - (base + size));
  }
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages are off, the slab stays on small pages.
  ::madvise(reinterpret_cast<void*>(base), size, MADV_HUGEPAGE);
#endif
  return base;
}

}  // namespace

bool ChunkPool::serves(std::size_t bytes) { return bytes >= kHugePage / 64 && bytes <= kHugePage / 2; }

ChunkPool::ChunkPool(std::size_t bytes)
    : chunk_bytes_(round_up(bytes, kLine)),
      per_slab_(chunks_per_slab(chunk_bytes_)),
      slab_bytes_(round_up(per_slab_ * chunk_bytes_, kPage)),
      all_free_(per_slab_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << per_slab_) - 1) {}

ChunkPool::~ChunkPool() {
  for (const Slab& slab : slabs_) ::munmap(reinterpret_cast<void*>(slab.base), slab_bytes_);
}

void ChunkPool::add_slab() {
  slabs_.reserve(slabs_.size() + 1);  // so that nothing below throws once mapped
  std::uintptr_t base = map_slab(slab_bytes_);
  auto at = std::lower_bound(slabs_.begin(), slabs_.end(), base,
                             [](const Slab& s, std::uintptr_t b) { return s.base < b; });
  hint_ = static_cast<std::size_t>(slabs_.insert(at, Slab{base, all_free_}) - slabs_.begin());
  free_chunks_ += per_slab_;
}

float* ChunkPool::take() {
  if (free_chunks_ == 0) add_slab();
  if (hint_ >= slabs_.size() || slabs_[hint_].free == 0) {
    hint_ = static_cast<std::size_t>(
        std::find_if(slabs_.begin(), slabs_.end(), [](const Slab& s) { return s.free != 0; }) - slabs_.begin());
  }
  Slab& slab = slabs_[hint_];
  auto i = static_cast<std::size_t>(std::countr_zero(slab.free));
  slab.free &= slab.free - 1;
  --free_chunks_;
  return reinterpret_cast<float*>(slab.base + i * chunk_bytes_);
}

void ChunkPool::give_back(float* chunk) noexcept {
  auto address = reinterpret_cast<std::uintptr_t>(chunk);
  // The last slab starting at or before the chunk holds it.
  auto at = std::upper_bound(slabs_.begin(), slabs_.end(), address,
                             [](std::uintptr_t a, const Slab& s) { return a < s.base; }) - 1;
  at->free |= std::uint64_t{1} << ((address - at->base) / chunk_bytes_);
  ++free_chunks_;
  if (at->free == all_free_ && free_chunks_ > per_slab_) {
    ::munmap(reinterpret_cast<void*>(at->base), slab_bytes_);
    slabs_.erase(at);
    free_chunks_ -= per_slab_;
  } else {
    hint_ = static_cast<std::size_t>(at - slabs_.begin());
  }
}

std::size_t ChunkPool::idle_bytes() const {
  return free_chunks_ * chunk_bytes_ + slabs_.size() * (slab_bytes_ - per_slab_ * chunk_bytes_);
}

}  // namespace kova::vector::internal
