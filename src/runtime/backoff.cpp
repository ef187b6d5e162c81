/*
 * Computes a randomized retry delay from a doubling that stops at a ceiling.
 */
#include "runtime/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace kova::runtime {

std::chrono::milliseconds backoff(std::uint32_t attempt, std::chrono::milliseconds first,
                                  std::chrono::milliseconds ceiling) {
  // Computed in double, so a large attempt cannot overflow. For example, first 100 ms at attempt 3
  // gives 800, which a 500 ceiling caps to 500, then drawn from [250, 500].
  double top = std::min(static_cast<double>(first.count()) * std::pow(2.0, attempt), static_cast<double>(ceiling.count()));
  // Each thread has its own generator, so draws need no lock.
  thread_local std::mt19937 rng(std::random_device{}());
  return std::chrono::milliseconds(static_cast<long>(std::uniform_real_distribution<double>(top / 2, top)(rng)));
}

}  // namespace kova::runtime
