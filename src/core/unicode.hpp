// Unicode text operations backed by ICU.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// Full Unicode lower-casing (root locale) of UTF-8 text, which may change
// its length ("İ" becomes "i̇"). Text ICU cannot map comes back unchanged.
std::string to_lower(std::string_view text);

}  // namespace kova
