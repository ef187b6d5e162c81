// Memory for the flat table's full chunks of vector rows: equal chunks
// carved from slabs that the kernel is asked to back with huge pages.
// A full scan reads thousands of chunks; on 4 KB pages, 1M rows of 384
// dimensions took 10-14% longer (a TLB miss every few rows, and the
// kernel's prefetches of the next rows wait on page walks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova::vector::internal {

// Not thread-safe: the table that owns it is guarded.
class ChunkPool {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  // Whether chunks of `bytes` are served (32 KB to 1 MB).
  static bool serves(std::size_t bytes);

  // Chunks of `bytes` (served), each starting on a cache line.
  explicit ChunkPool(std::size_t bytes);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  std::size_t chunk_bytes() const { return chunk_bytes_; }
  // Bytes of one slab: as many chunks as end close to a whole number of
  // huge pages (past the last one, pages are small).
  std::size_t slab_bytes() const { return slab_bytes_; }
  // Throws std::bad_alloc.
  float* take();
  // `chunk` came from take(). A slab whose chunks are all back goes back to
  // the system, unless it is the only free room left (a table that drops
  // and regrows a block would otherwise map and fault it in each time).
  void give_back(float* chunk) noexcept;
  // Bytes of the slabs held that no chunk in use covers.
  std::size_t idle_bytes() const;

 private:
  struct Slab {
    std::uintptr_t base;
    std::uint64_t free;  // bit i: chunk i is free
  };
  void add_slab();

  std::size_t chunk_bytes_;
  std::size_t per_slab_;  // at most 64
  std::size_t slab_bytes_;
  std::uint64_t all_free_;
  std::vector<Slab> slabs_;  // by base address
  std::size_t free_chunks_ = 0;
  std::size_t hint_ = 0;  // a slab that may have a free chunk
};

}  // namespace kova::vector::internal
