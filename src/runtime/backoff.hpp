// How long to wait before sending a failed request again.
#pragma once

#include <chrono>
#include <cstdint>

namespace kova::runtime {

// The wait before retry `attempt` (0 for the first): `first` doubled per
// attempt up to `ceiling`, drawn at random from its upper half, so that
// callers that failed together do not come back together.
std::chrono::milliseconds backoff(std::uint32_t attempt, std::chrono::milliseconds first,
                                  std::chrono::milliseconds ceiling);

}  // namespace kova::runtime
