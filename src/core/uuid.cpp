#include "core/uuid.hpp"

#include <chrono>
#include <mutex>
#include <cstring>
#include <random>

namespace kova {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reads 32 hex digits, skipping hyphens only at the four canonical places
// when `hyphenated` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid id;
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_value(text[pos]);
    int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0xF]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (starts_with_ignoring_case(text, "urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  return std::nullopt;
}

Uuid new_memory_id() {
  // Within one millisecond the 74 bits after the timestamp count up from a
  // random start, so identifiers made one after another in this process
  // always sort in creation order, not only a millisecond apart.
  static std::mutex mutex;
  static std::mt19937_64 rng{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  static std::uint64_t last_millis = 0;
  static std::uint64_t high = 0;  // 12 bits (rand_a)
  static std::uint64_t low = 0;   // 62 bits (rand_b)

  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::uint64_t a;
  std::uint64_t b;
  {
    std::lock_guard lock(mutex);
    if (millis > last_millis) {
      last_millis = millis;
      high = rng() & 0x7FF;  // the top bit stays clear, leaving room to count
      low = rng() & 0x3FFFFFFFFFFFFFFFULL;
    } else {
      // Same millisecond (or a clock that stepped back): keep the last
      // timestamp and count on.
      millis = last_millis;
      low = (low + 1 + (rng() & 0xFFFF)) & 0x3FFFFFFFFFFFFFFFULL;
      if (low <= 0xFFFF) high = (high + 1) & 0xFFF;  // carried out of the low bits
    }
    a = high;
    b = low;
  }

  Uuid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | ((a >> 8) & 0x0F));  // version 7
  id.bytes[7] = static_cast<std::uint8_t>(a & 0xFF);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | ((b >> 56) & 0x3F));  // RFC variant
  for (int i = 0; i < 7; ++i) id.bytes[9 + i] = static_cast<std::uint8_t>(b >> (8 * (6 - i)));
  return id;
}

}  // namespace kova

std::size_t std::hash<kova::Uuid>::operator()(const kova::Uuid& id) const noexcept {
  // The trailing 64 bits are random, which is all a hash table needs.
  std::uint64_t tail;
  std::memcpy(&tail, &id.bytes[8], 8);
  std::uint64_t head;
  std::memcpy(&head, &id.bytes[0], 8);
  return static_cast<std::size_t>(tail ^ (head * 0x9E3779B97F4A7C15ULL));
}
