// Eight vectors at a time: load 8 floats from each row, transpose the 8x8
// block in registers, then add query[i] * column in order per lane. And the
// screening passes, which read rows in order and may sum in any order.
// Memory bandwidth is the bottleneck.
#include <immintrin.h>

#include "vector/internal/kernels.hpp"

namespace kova::vector::internal {
namespace {

inline void transpose8(__m256 r[8]) {
  __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
  __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
  __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
  __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
  __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

inline float sum8(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  return _mm_cvtss_f32(_mm_add_ss(x, _mm_movehdup_ps(x)));
}

// One row after another, the row this far ahead prefetched into L2
// meanwhile, as in the AVX-512 passes.
constexpr std::size_t kAhead = 4;

// out[j] sums `step` over rows[j]: acc = step(acc, query values, row
// values), on two sets of eight lanes, one per half of each cache line of
// 16 columns (the adds' latency); the columns left over go one by one into
// a third sum, added at the end.
template <class Step>
void screen_rows(const float* query, std::size_t len, const float* const* rows, std::size_t count, float* out,
                 Step step) {
  constexpr std::size_t kStep = 16;
  for (std::size_t j = 0; j < count; ++j) {
    const float* row = rows[j];
    const float* ahead = j + kAhead < count ? rows[j + kAhead] : nullptr;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    std::size_t i = 0;
    for (; i + kStep <= len; i += kStep) {
      if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T1);
      a0 = step(a0, _mm256_loadu_ps(query + i), _mm256_loadu_ps(row + i));
      a1 = step(a1, _mm256_loadu_ps(query + i + 8), _mm256_loadu_ps(row + i + 8));
    }
    if (ahead && i < len) _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T1);
    __m256 rest = _mm256_setzero_ps();
    for (; i < len; ++i) rest = step(rest, _mm256_set1_ps(query[i]), _mm256_set1_ps(row[i]));
    out[j] = sum8(_mm256_add_ps(a0, a1)) + _mm256_cvtss_f32(rest);
  }
}

}  // namespace

void screen_dot_avx2(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                     float* dots) {
  screen_rows(query, len, rows, count, dots,
              [](__m256 acc, __m256 q, __m256 x) { return _mm256_add_ps(acc, _mm256_mul_ps(q, x)); });
}

void screen_distance_avx2(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                          float* sums) {
  screen_rows(query, len, rows, count, sums, [](__m256 acc, __m256 q, __m256 x) {
    __m256 diff = _mm256_sub_ps(q, x);
    return _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
  });
}

void dot_avx2(const float* query, std::size_t len, const float* const* rows, std::size_t count,
              float* dots) {
  constexpr std::size_t kLanes = 8;
  for (std::size_t j = 0; j < count; j += kLanes) {
    std::size_t lanes = count - j < kLanes ? count - j : kLanes;
    const float* p[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) p[l] = rows[j + (l < lanes ? l : 0)];

    __m256 acc = _mm256_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + kLanes <= len; i += kLanes) {
      __m256 r[kLanes];
      for (std::size_t l = 0; l < kLanes; ++l) r[l] = _mm256_loadu_ps(p[l] + i);
      transpose8(r);
      for (std::size_t t = 0; t < kLanes; ++t) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(query[i + t]), r[t]));
      }
    }
    alignas(32) float out[kLanes];
    _mm256_store_ps(out, acc);
    for (; i < len; ++i) {
      for (std::size_t l = 0; l < lanes; ++l) out[l] = out[l] + query[i] * p[l][i];
    }
    for (std::size_t l = 0; l < lanes; ++l) dots[j + l] = out[l];
  }
}

}  // namespace kova::vector::internal
