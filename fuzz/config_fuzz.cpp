// The engine and telemetry configuration readers.
#include <cstdint>
#include <string_view>

#include "core/config.hpp"

// Feeds the same bytes to both readers and discards the results, so only crashes and sanitizer
// reports count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kova::read_memory_engine_config(text);
  (void)kova::read_telemetry_config(text);
  return 0;
}
