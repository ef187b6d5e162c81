/*
 * Lower-cases UTF-8 with ICU, using one case map per thread. It retries once with the exact size
 * ICU reports, and returns the input unchanged when the map cannot open or the mapping fails.
 */
#include "core/unicode.hpp"

#include <memory>

#include <unicode/ucasemap.h>

namespace kova {

std::string to_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // One case map per thread: opening one costs more than most conversions.
  thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(
      ucasemap_open("", U_FOLD_CASE_DEFAULT, &status), &ucasemap_close);
  // If the case map could not be opened, the text is returned unchanged.
  if (!map) return std::string(text);

  // Eight spare bytes absorb small growth, such as "İ" (2 bytes) becoming "i̇" (3 bytes), without
  // a second call.
  std::string out(text.size() + 8, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &status);
  // On overflow, ICU returns the length it needs, so one resize and a retry are enough.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                  text.data(), static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  // Cuts the buffer to the bytes ICU wrote.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace kova
