// Sixteen vectors at a time: load 16 floats from each row, transpose the
// 16x16 block in registers, then add query[i] * column in order per lane.
// Memory bandwidth is the bottleneck, so each row is read exactly once.
#include <immintrin.h>

#include <algorithm>

#include "vector/internal/kernels.hpp"

namespace kova::vector::internal {
namespace {

constexpr std::size_t kLanes = 16;

inline __m512 unpacklo_pd(__m512 a, __m512 b) {
  return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}
inline __m512 unpackhi_pd(__m512 a, __m512 b) {
  return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}

// After this, r[t] lane j holds what row j had at column t.
inline void transpose16(__m512 r[kLanes]) {
  __m512 t[kLanes];
  for (std::size_t k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_ps(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k], r[2 * k + 1]);
  }
  // u[4k+m], 128-bit lane L: column 4L+m of rows 4k..4k+3.
  __m512 u[kLanes];
  for (std::size_t k = 0; k < 4; ++k) {
    u[4 * k + 0] = unpacklo_pd(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = unpackhi_pd(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = unpacklo_pd(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = unpackhi_pd(t[4 * k + 1], t[4 * k + 3]);
  }
  for (std::size_t m = 0; m < 4; ++m) {
    __m512 ab_lo = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x44);
    __m512 ab_hi = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xEE);
    __m512 cd_lo = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x44);
    __m512 cd_hi = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xEE);
    r[m] = _mm512_shuffle_f32x4(ab_lo, cd_lo, 0x88);
    r[m + 4] = _mm512_shuffle_f32x4(ab_lo, cd_lo, 0xDD);
    r[m + 8] = _mm512_shuffle_f32x4(ab_hi, cd_hi, 0x88);
    r[m + 12] = _mm512_shuffle_f32x4(ab_hi, cd_hi, 0xDD);
  }
}

inline void accumulate(__m512& acc, const float* query, std::size_t i, const float* const p[kLanes]) {
  __m512 r[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) r[l] = _mm512_loadu_ps(p[l] + i);
  transpose16(r);
  for (std::size_t t = 0; t < kLanes; ++t) {
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(query[i + t]), r[t]));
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

}  // namespace

void dot_avx512(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                float* dots) {
  for (std::size_t j = 0; j < count; j += kLanes) {
    std::size_t lanes = count - j < kLanes ? count - j : kLanes;
    const float* a[kLanes];
    gather_rows(rows + j, lanes, a);
    // The next group's rows: prefetched column block by column block, since
    // the hardware prefetcher does not follow sixteen short streams well.
    const float* next[kLanes];
    std::size_t next_lanes = count - j > kLanes ? std::min(count - j - kLanes, kLanes) : 0;
    if (next_lanes) gather_rows(rows + j + kLanes, next_lanes, next);
    __m512 acc = _mm512_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + kLanes <= len; i += kLanes) {
      if (next_lanes) {
        for (std::size_t l = 0; l < kLanes; ++l) _mm_prefetch(reinterpret_cast<const char*>(next[l] + i), _MM_HINT_T0);
      }
      accumulate(acc, query, i, a);
    }
    finish(acc, query, i, len, a, lanes, dots + j);
  }
}

}  // namespace kova::vector::internal
