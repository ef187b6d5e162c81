#include "vector/internal/chunk_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kova::vector::internal {
namespace {

constexpr std::size_t kHuge = ChunkPool::kHugePage;

TEST(ChunkPoolTest, ServesChunksOf32KbTo1Mb) {
  struct Case {
    std::size_t bytes;
    bool served;
  };
  for (const Case& c : {Case{0, false}, Case{kHuge / 64 - 64, false}, Case{kHuge / 64, true}, Case{96 * 1024, true},
                        Case{kHuge / 2, true}, Case{kHuge / 2 + 64, false}}) {
    EXPECT_EQ(ChunkPool::serves(c.bytes), c.served) << c.bytes;
  }
}

TEST(ChunkPoolTest, SlabsEndCloseToWholeHugePages) {
  struct Case {
    std::size_t chunk, slab;
  };
  for (const Case& c : {Case{128 * 1024, kHuge}, Case{96 * 1024, 22 * 96 * 1024}, Case{100 * 1024, 21 * 100 * 1024},
                        Case{kHuge / 2, kHuge}, Case{192 * 1024, 11 * 192 * 1024}}) {
    ChunkPool pool(c.chunk);
    EXPECT_EQ(pool.slab_bytes(), c.slab) << c.chunk;
  }
}

TEST(ChunkPoolTest, ChunksAreAlignedDisjointAndWritable) {
  const std::size_t bytes = 100 * 1024;
  ChunkPool pool(bytes);
  std::vector<float*> chunks;
  for (int i = 0; i < 50; ++i) {  // three slabs
    float* c = pool.take();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 64, 0u);
    std::memset(c, i, bytes);
    chunks.push_back(c);
  }
  std::vector<float*> sorted = chunks;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    EXPECT_GE(reinterpret_cast<char*>(sorted[i]) - reinterpret_cast<char*>(sorted[i - 1]),
              static_cast<std::ptrdiff_t>(bytes));
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto* p = reinterpret_cast<unsigned char*>(chunks[i]);
    EXPECT_EQ(p[0], i);
    EXPECT_EQ(p[bytes - 1], i);
  }
  // Given back in another order than taken: each finds its own slab.
  for (std::size_t i = 0; i < chunks.size(); ++i) pool.give_back(chunks[(i * 7) % chunks.size()]);
  EXPECT_EQ(pool.idle_bytes(), pool.slab_bytes());
}

TEST(ChunkPoolTest, ChunksGivenBackAreReusedAndEmptySlabsGoBackButOne) {
  const std::size_t bytes = kHuge / 4;
  ChunkPool pool(bytes);
  EXPECT_EQ(pool.idle_bytes(), 0u);
  std::vector<float*> chunks;
  for (int i = 0; i < 12; ++i) chunks.push_back(pool.take());  // three full slabs
  EXPECT_EQ(pool.idle_bytes(), 0u);

  // A chunk given back is the next one taken; no slab is added.
  float* second = chunks[1];
  pool.give_back(second);
  EXPECT_EQ(pool.idle_bytes(), bytes);
  EXPECT_EQ(pool.take(), second);
  EXPECT_EQ(pool.idle_bytes(), 0u);

  // Emptying every slab keeps one as spare room and unmaps the others.
  for (float* c : chunks) pool.give_back(c);
  EXPECT_EQ(pool.idle_bytes(), kHuge);
  // The spare serves the next chunk before anything is mapped.
  float* again = pool.take();
  EXPECT_EQ(pool.idle_bytes(), kHuge - bytes);
  pool.give_back(again);
}

}  // namespace
}  // namespace kova::vector::internal
