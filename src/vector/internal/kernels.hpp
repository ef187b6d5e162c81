// Dot-product kernels, one source file per instruction set, picked once at
// index creation. Lanes are different vectors and each lane sums in order,
// so every dot kernel returns exactly the scalar definition's bits; the
// screening kernels only estimate, in any order.
#pragma once

#include <cstddef>
#include <string_view>

namespace kova::vector::internal {

enum class Isa { Scalar, Avx2, Avx512 };

std::string_view isa_name(Isa isa);

// The widest instruction set this CPU runs.
Isa best_isa();

// Whether this CPU runs `isa`.
bool isa_supported(Isa isa);

// dots[j] = sum over i < len of query[i] * rows[j][i], accumulated in float
// from -0.0f, first element first, multiply then add (never fused).
using DotKernel = void (*)(const float* query, std::size_t len, const float* const* rows,
                           std::size_t count, float* dots);

DotKernel dot_kernel(Isa isa);

// For screening rows before scoring them exactly: out[j] is the dot product
// of `query` and rows[j] (screen_dot_kernel), or the sum of (query[i] -
// rows[j][i])^2 (screen_distance_kernel), summed in whatever order is
// fastest, row after row. Null where the instruction set has none; rows
// are then scored exactly only.
using ScreenKernel = void (*)(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                              float* out);

ScreenKernel screen_dot_kernel(Isa isa);
ScreenKernel screen_distance_kernel(Isa isa);

void dot_scalar(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                float* dots);
void dot_avx2(const float* query, std::size_t len, const float* const* rows, std::size_t count,
              float* dots);
void dot_avx512(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                float* dots);
void screen_dot_avx2(const float* query, std::size_t len, const float* const* rows, std::size_t count, float* dots);
void screen_dot_avx512(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                       float* dots);
void screen_distance_avx2(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                          float* sums);
void screen_distance_avx512(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                            float* sums);

}  // namespace kova::vector::internal
