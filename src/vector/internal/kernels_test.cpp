/*
 * Runs the kernels on every instruction set the running CPU supports. The exact dot kernels must
 * reproduce a plain in-order float sum bit for bit across many lengths, row counts and value
 * styles. The screening kernels must stay within a rounding-error bound of a double-precision sum.
 * Empty lengths, NaN inputs and best_isa must behave as the header states.
 */
#include "vector/internal/kernels.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vector/distance.hpp"

namespace kova::vector::internal {
namespace {

// Unsupported sets are skipped, so the suite runs on any CPU. On a machine without AVX2, only the
// scalar path is checked.
std::vector<Isa> supported_isas() {
  std::vector<Isa> isas;
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    if (isa_supported(isa)) isas.push_back(isa);
  }
  return isas;
}

// The scalar definition, spelled out independently of the kernels.
float reference_dot(const std::vector<float>& a, const std::vector<float>& b, std::size_t len) {
  float sum = -0.0f;
  for (std::size_t i = 0; i < len; ++i) sum = sum + a[i] * b[i];
  return sum;
}

// Each style draws values differently. Style 0 is uniform in [-1, 1). Style 1 is all zeros. Style
// 2 is uniform scaled by 2^-30 to 2^30, so the order of summation changes the rounding. Any other
// style gives roughly half -0.0f and half fresh uniform values.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dim, int style) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<float> v(dim);
  for (auto& x : v) {
    switch (style) {
      case 0: x = uniform(rng); break;
      case 1: x = 0.0f; break;  // zero vector
      case 2: x = std::ldexp(uniform(rng), exponent(rng)); break;  // wide range: order matters
      default: x = uniform(rng) < 0 ? -0.0f : uniform(rng); break;  // signed zeros
    }
  }
  return v;
}

TEST(KernelsTest, EveryPathMatchesTheScalarDefinitionBitForBit) {
  std::mt19937 rng(42);
  // The dims cover blocks that are exactly full, one short and one over, for both the 8-lane and
  // the 16-lane kernels, plus 0 for the empty sum. The counts do the same for partial row groups:
  // 17 rows, for example, is two AVX-512 groups, the second with one lane.
  const std::size_t dims[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 100, 384, 1536};
  const std::size_t counts[] = {1, 5, 8, 15, 16, 17, 31, 32, 33, 70};
  for (Isa isa : supported_isas()) {
    DotKernel kernel = dot_kernel(isa);
    for (std::size_t dim : dims) {
      for (std::size_t count : counts) {
        for (int style = 0; style < 4; ++style) {
          // A style-1 query is drawn as style 0 instead, so the query is never all zeros. Rows
          // cycle through all four styles by row index, so every call mixes them, including zero
          // rows.
          std::vector<float> query = random_vector(rng, dim, style == 1 ? 0 : style);
          std::vector<std::vector<float>> rows;
          std::vector<const float*> pointers;
          for (std::size_t j = 0; j < count; ++j) rows.push_back(random_vector(rng, dim, (style + j) % 4));
          for (auto& r : rows) pointers.push_back(r.data());
          // The 123.0f sentinel makes any output slot a kernel forgets to write show up in the
          // comparison.
          std::vector<float> dots(count, 123.0f);
          kernel(query.data(), dim, pointers.data(), count, dots.data());
          for (std::size_t j = 0; j < count; ++j) {
            float want = reference_dot(query, rows[j], dim);
            // Bit patterns are compared rather than float values, because == treats -0.0f and
            // +0.0f as equal, and the kernels must preserve the sign too.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(dots[j]), std::bit_cast<std::uint32_t>(want))
                << isa_name(isa) << " dim " << dim << " count " << count << " style " << style
                << " row " << j << ": " << dots[j] << " vs " << want;
          }
        }
      }
    }
  }
}

// The screening estimates may sum in any order, but no further from the
// exact sum than gamma times the sum of the terms' magnitudes.
TEST(KernelsTest, ScreeningStaysWithinItsBound) {
  std::mt19937 rng(43);
  for (Isa isa : supported_isas()) {
    ScreenKernel screen_dot = screen_dot_kernel(isa), screen_distance = screen_distance_kernel(isa);
    // An instruction set offers both screening passes or neither. Scalar offers neither, so the
    // loop skips it.
    ASSERT_EQ(screen_dot == nullptr, screen_distance == nullptr) << isa_name(isa);
    if (screen_dot == nullptr) continue;
    for (std::size_t dim : {1, 7, 15, 16, 17, 33, 100, 384, 1536}) {
      // gamma is n·u/(1 − n·u) with u = 2^-24, the float unit roundoff. For dim 384 it is about
      // 384/16777216 ≈ 2.29e-5, taken relative to the sum of the terms' magnitudes.
      const double gamma = std::ldexp(static_cast<double>(dim), -24) / (1 - std::ldexp(static_cast<double>(dim), -24));
      const double slack = std::ldexp(static_cast<double>(dim), -148);  // terms that underflow
      for (int style = 0; style < 4; ++style) {
        std::vector<float> query = random_vector(rng, dim, style == 1 ? 0 : style);
        std::vector<std::vector<float>> rows;
        std::vector<const float*> pointers;
        for (std::size_t j = 0; j < 9; ++j) rows.push_back(random_vector(rng, dim, (style + j) % 4));
        rows.push_back(query);  // distance 0
        for (auto& r : rows) pointers.push_back(r.data());
        std::vector<float> dots(rows.size()), sums(rows.size());
        screen_dot(query.data(), dim, pointers.data(), rows.size(), dots.data());
        screen_distance(query.data(), dim, pointers.data(), rows.size(), sums.data());
        for (std::size_t j = 0; j < rows.size(); ++j) {
          double exact = 0, magnitude = 0, squared = 0;
          for (std::size_t i = 0; i < dim; ++i) {
            exact += static_cast<double>(query[i]) * rows[j][i];
            magnitude += std::fabs(static_cast<double>(query[i]) * rows[j][i]);
            // The difference is rounded to float first, as every kernel does.
            const double e = query[i] - rows[j][i];
            squared += e * e;
          }
          EXPECT_LE(std::fabs(dots[j] - exact), gamma * magnitude + slack) << isa_name(isa) << " dim " << dim;
          // Every squared difference is non-negative, so the exact sum serves as its own magnitude
          // in the bound.
          EXPECT_LE(std::fabs(sums[j] - squared), gamma * squared + slack) << isa_name(isa) << " dim " << dim;
        }
      }
    }
  }
}

TEST(KernelsTest, EmptyOverlapIsNegativeZeroAndNaNPropagates) {
  for (Isa isa : supported_isas()) {
    std::vector<float> query(20, 1.0f);
    std::vector<float> row(20, 2.0f);
    const float* rows[] = {row.data()};
    float dot = 1.0f;
    dot_kernel(isa)(query.data(), 0, rows, 1, &dot);
    // Both tests are needed because -0.0f == 0.0f. The earlier 1.0f also proves the kernel writes
    // its output even when len is 0.
    EXPECT_TRUE(dot == 0.0f && std::signbit(dot)) << isa_name(isa);
    row[3] = std::numeric_limits<float>::quiet_NaN();
    // A single NaN at column 3, inside the first block of either wide kernel, must survive the
    // transposition and the in-order sum.
    dot_kernel(isa)(query.data(), 20, rows, 1, &dot);
    EXPECT_TRUE(std::isnan(dot)) << isa_name(isa);
  }
}

TEST(KernelsTest, BestIsaIsSupported) {
  EXPECT_TRUE(isa_supported(best_isa()));
  EXPECT_FALSE(isa_name(best_isa()).empty());
}

}  // namespace
}  // namespace kova::vector::internal
