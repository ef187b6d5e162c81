// Memory and history-row identifiers: UUIDs of version 7, time-ordered.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova {

struct Uuid {
  // Big-endian bytes, so comparing arrays compares the 128-bit numbers.
  std::array<std::uint8_t, 16> bytes{};

  // The lower-case hyphenated 36-character form (8-4-4-4-12).
  std::string to_string() const;
  bool is_nil() const;

  // Accepts the hyphenated form, the 32-digit form and the "urn:uuid:" form,
  // in either letter case. Anything else yields nothing.
  static std::optional<Uuid> parse(std::string_view text);

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A fresh version-7 UUID: the leading 48 bits are the Unix time in
// milliseconds, the rest random apart from the version and variant bits,
// counting up within a millisecond so that identifiers of this process sort
// in creation order. Thread-safe; never fails.
Uuid new_memory_id();

}  // namespace kova

template <>
struct std::hash<kova::Uuid> {
  std::size_t operator()(const kova::Uuid& id) const noexcept;
};
