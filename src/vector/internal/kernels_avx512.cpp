// Sixteen vectors at a time: load 16 floats from each row, transpose the
// 16x16 block, then add query[i] * column in order per lane. And the
// screening passes, which read rows in order and may sum in any order.
// Memory bandwidth is the bottleneck.
#include <immintrin.h>

#include <algorithm>

#include "vector/internal/kernels.hpp"

namespace kova::vector::internal {
namespace {

constexpr std::size_t kLanes = 16;

// Columns i..i+15 of sixteen rows, transposed: c[t] lane j holds what row
// j has at column i + t. Each load pairs row r with row r + 8 in the two
// halves of a register, which leaves three shuffle steps instead of four
// (an 8x8 transpose within each half); shuffles share one port with half
// of the multiplies and adds.
inline void load_columns(const float* const p[kLanes], std::size_t i, __m512 c[kLanes]) {
  __m512 x[kLanes];
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t r = 0; r < 8; ++r) {
      __m512 low = _mm512_castps256_ps512(_mm256_loadu_ps(p[r] + i + 8 * half));
      __m256d high = _mm256_castps_pd(_mm256_loadu_ps(p[r + 8] + i + 8 * half));
      x[8 * half + r] = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(low), high, 1));
    }
  }
  // Per 256-bit half: the first or the second 128-bit lane of each source.
  const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i second = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  for (std::size_t half = 0; half < 2; ++half) {
    const __m512* r = x + 8 * half;
    __m512 t[8], s[8];
    for (std::size_t k = 0; k < 4; ++k) {
      t[2 * k] = _mm512_unpacklo_ps(r[2 * k], r[2 * k + 1]);
      t[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k], r[2 * k + 1]);
    }
    for (std::size_t k = 0; k < 2; ++k) {
      s[4 * k + 0] = _mm512_shuffle_ps(t[4 * k], t[4 * k + 2], 0x44);
      s[4 * k + 1] = _mm512_shuffle_ps(t[4 * k], t[4 * k + 2], 0xEE);
      s[4 * k + 2] = _mm512_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0x44);
      s[4 * k + 3] = _mm512_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0xEE);
    }
    for (std::size_t m = 0; m < 4; ++m) {
      c[8 * half + m] = _mm512_permutex2var_ps(s[m], first, s[m + 4]);
      c[8 * half + m + 4] = _mm512_permutex2var_ps(s[m], second, s[m + 4]);
    }
  }
}

inline void accumulate(__m512& acc, const float* query, std::size_t i, const float* const p[kLanes]) {
  __m512 c[kLanes];
  load_columns(p, i, c);
  for (std::size_t t = 0; t < kLanes; ++t) {
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(query[i + t]), c[t]));
  }
}

// Finishes the columns past the last full block, lane by lane in order.
inline void finish(__m512 acc, const float* query, std::size_t i, std::size_t len,
                   const float* const p[kLanes], std::size_t lanes, float* dots) {
  alignas(64) float out[kLanes];
  _mm512_store_ps(out, acc);
  for (; i < len; ++i) {
    for (std::size_t l = 0; l < lanes; ++l) out[l] = out[l] + query[i] * p[l][i];
  }
  for (std::size_t l = 0; l < lanes; ++l) dots[l] = out[l];
}

void gather_rows(const float* const* rows, std::size_t count, const float* p[kLanes]) {
  for (std::size_t l = 0; l < kLanes; ++l) p[l] = rows[l < count ? l : 0];
}

// Screening reads one row after another, as memory serves them best, and
// prefetches the row this far ahead into L2 (over 1M rows of 384 dimensions
// the pass took 1.11 of the floor with it and about 1.45 without; into L1,
// two or four rows ahead, 1.25-1.29).
constexpr std::size_t kAhead = 4;

// out[j] = the lanes of acc summed, where acc starts at zero and takes
// acc = step(acc, query block, row block) for each block of 16 columns of
// rows[j], the last one masked to what is left (zeros beyond).
template <class Step>
void screen_rows(const float* query, std::size_t len, const float* const* rows, std::size_t count, float* out,
                 Step step) {
  for (std::size_t j = 0; j < count; ++j) {
    const float* row = rows[j];
    const float* ahead = j + kAhead < count ? rows[j + kAhead] : nullptr;
    __m512 acc = _mm512_setzero_ps();
    for (std::size_t i = 0; i < len; i += kLanes) {
      if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T1);
      auto k = static_cast<__mmask16>(len - i >= kLanes ? 0xFFFF : (1u << (len - i)) - 1);
      acc = step(acc, _mm512_maskz_loadu_ps(k, query + i), _mm512_maskz_loadu_ps(k, row + i));
    }
    out[j] = _mm512_reduce_add_ps(acc);
  }
}

}  // namespace

void screen_dot_avx512(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                       float* dots) {
  screen_rows(query, len, rows, count, dots, [](__m512 acc, __m512 q, __m512 x) { return _mm512_fmadd_ps(q, x, acc); });
}

void screen_distance_avx512(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                            float* sums) {
  screen_rows(query, len, rows, count, sums, [](__m512 acc, __m512 q, __m512 x) {
    __m512 diff = _mm512_sub_ps(q, x);
    return _mm512_fmadd_ps(diff, diff, acc);
  });
}

void dot_avx512(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                float* dots) {
  for (std::size_t j = 0; j < count; j += kLanes) {
    std::size_t lanes = count - j < kLanes ? count - j : kLanes;
    const float* a[kLanes];
    gather_rows(rows + j, lanes, a);
    // The next group's rows: prefetched column block by column block, since
    // the hardware prefetcher does not follow sixteen short streams well.
    // Into L2 only: into L1 as well, over 1M rows of 384 dimensions, the
    // scan took 5-10% longer (at 1,536 it may gain about 3%, within noise).
    const float* next[kLanes];
    std::size_t next_lanes = count - j > kLanes ? std::min(count - j - kLanes, kLanes) : 0;
    if (next_lanes) gather_rows(rows + j + kLanes, next_lanes, next);
    __m512 acc = _mm512_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + kLanes <= len; i += kLanes) {
      if (next_lanes) {
        for (std::size_t l = 0; l < kLanes; ++l) _mm_prefetch(reinterpret_cast<const char*>(next[l] + i), _MM_HINT_T1);
      }
      accumulate(acc, query, i, a);
    }
    finish(acc, query, i, len, a, lanes, dots + j);
  }
}

}  // namespace kova::vector::internal
