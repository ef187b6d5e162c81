/*
 * Maps each Isa value to a name, a CPU support check and the kernel function pointers, so a caller
 * picks one instruction set once and then calls through the returned pointers. The scalar dot
 * kernel defined here is the reference that every wider dot kernel must match bit for bit.
 */
#include "vector/internal/kernels.hpp"

namespace kova::vector::internal {

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Scalar: return "scalar";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "scalar";
}

bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::Scalar: return true;
    // __builtin_cpu_supports is a GCC/Clang builtin that asks the running CPU. AVX-512 counts as
    // present when its foundation subset "avx512f" is.
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
    case Isa::Avx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

Isa best_isa() {
  if (isa_supported(Isa::Avx512)) return Isa::Avx512;
  if (isa_supported(Isa::Avx2)) return Isa::Avx2;
  return Isa::Scalar;
}

DotKernel dot_kernel(Isa isa) {
  switch (isa) {
    case Isa::Scalar: return dot_scalar;
    case Isa::Avx2: return dot_avx2;
    case Isa::Avx512: return dot_avx512;
  }
  return dot_scalar;
}

ScreenKernel screen_dot_kernel(Isa isa) {
  switch (isa) {
    case Isa::Scalar: return nullptr;
    case Isa::Avx2: return screen_dot_avx2;
    case Isa::Avx512: return screen_dot_avx512;
  }
  return nullptr;
}

ScreenKernel screen_distance_kernel(Isa isa) {
  switch (isa) {
    case Isa::Scalar: return nullptr;
    case Isa::Avx2: return screen_distance_avx2;
    case Isa::Avx512: return screen_distance_avx512;
  }
  return nullptr;
}

void dot_scalar(const float* query, std::size_t len, const float* const* rows, std::size_t count,
                float* dots) {
  for (std::size_t j = 0; j < count; ++j) {
    const float* row = rows[j];
    // Starting from -0.0f rather than 0.0f means an empty sum (len 0) comes back as negative zero,
    // and a first product of -0.0f keeps its sign. For example, -0.0f + -0.0f stays -0.0f, where
    // 0.0f + -0.0f would give +0.0f.
    float sum = -0.0f;
    for (std::size_t i = 0; i < len; ++i) sum = sum + query[i] * row[i];
    dots[j] = sum;
  }
}

}  // namespace kova::vector::internal
