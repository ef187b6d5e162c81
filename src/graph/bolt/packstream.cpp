/*
 * Encodes and decodes PackStream values. encode walks the variant with a visitor and picks the
 * shortest marker form for each integer and size. decode runs a Reader over a byte span. The
 * Reader keeps a position, checks each claimed length against the bytes that remain before it
 * reads or reserves anything, limits nesting to kMaxDepth and checks text as UTF-8. decode then
 * requires the whole span to be used.
 */
#include "graph/bolt/packstream.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace kova::graph::bolt {
namespace {

// Checked in Reader::read: decode starts at depth 0 and each list, map or structure element is
// read at depth + 1, so a value 65 containers deep is refused and recursion stays bounded.
constexpr int kMaxDepth = 64;

// Writes the low `bytes` bytes of value, most significant first, and drops the higher ones, so a
// negative int64 written with 2 bytes keeps its two's-complement tail (-129 gives FF 7F).
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A marker with the size of what follows: tiny (in the marker), or 8, 16 or
// 32 bits after one of three markers.
void put_sized(std::vector<std::uint8_t>& out, std::size_t size, std::uint8_t tiny, std::uint8_t m8) {
  // A tiny of 0 turns off the in-marker size, which byte arrays need because they have no tiny
  // form. A 5-byte text gives 0x85, a 16-byte text gives D0 10, and a 300-byte text gives D1 01
  // 2C.
  if (tiny != 0 && size < 16) {
    out.push_back(static_cast<std::uint8_t>(tiny | size));
  } else if (size <= 0xFF) {
    out.push_back(m8);
    put_be(out, size, 1);
  } else if (size <= 0xFFFF) {
    // The 16- and 32-bit markers directly follow the 8-bit one (D0 D1 D2 for text, D4 D5 D6 for
    // lists, D8 D9 DA for maps, CC CD CE for bytes).
    out.push_back(static_cast<std::uint8_t>(m8 + 1));
    put_be(out, size, 2);
  } else {
    out.push_back(static_cast<std::uint8_t>(m8 + 2));
    put_be(out, size, 4);
  }
}

// The size counts bytes, not characters, and the text is not checked for UTF-8 when it is written.
void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  put_sized(out, text.size(), 0x80, 0xD0);
  out.insert(out.end(), text.begin(), text.end());
}

// The lead byte fixes the length (0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4). A
// stray continuation byte or a byte of F8 and above gives n = 0 and fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, which is below 0x80), code points above
    // U+10FFFF, and surrogates: ED A0 80 decodes to 0xD800 and is refused.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Reads forward from pos_, and each helper checks remaining() before it touches data. On error the
// position stays where reading stopped, because decode only returns the error.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<Value, std::string> read(int depth) {
    if (depth > kMaxDepth) return fail("values nested too deeply");
    std::uint8_t marker = 0;
    if (!take_be(1, marker)) return fail("truncated value");
    // Markers 00 to 7F are the integers 0 to 127 themselves, and F0 to FF read as int8 give -16 to
    // -1 (F0 is -16).
    if (marker < 0x80) return Value(std::int64_t{marker});
    if (marker >= 0xF0) return Value(std::int64_t{static_cast<std::int8_t>(marker)});
    // The high nibbles 8, 9, A and B carry a size of 0 to 15 in the low nibble for text, lists,
    // maps and structures. All other markers are matched whole below.
    switch (marker >> 4) {
      case 0x8: return read_string(marker & 0x0F);
      case 0x9: return read_list(marker & 0x0F, depth);
      case 0xA: return read_map(marker & 0x0F, depth);
      case 0xB: return read_structure(marker & 0x0F, depth);
      default: break;
    }
    switch (marker) {
      case 0xC0: return Value(nullptr);
      case 0xC1: {
        std::uint64_t bits = 0;
        if (!take_be(8, bits)) return fail("truncated float");
        // Big-endian IEEE 754 bits: bit_cast keeps them exactly, so -0.0 and infinity come back
        // unchanged.
        return Value(std::bit_cast<double>(bits));
      }
      case 0xC2: return Value(false);
      case 0xC3: return Value(true);
      case 0xC8: return read_int<std::int8_t>(1);
      case 0xC9: return read_int<std::int16_t>(2);
      case 0xCA: return read_int<std::int32_t>(4);
      case 0xCB: return read_int<std::int64_t>(8);
      case 0xCC: case 0xCD: case 0xCE: {
        std::uint64_t size = 0;
        // CC, CD and CE read a 1-, 2- or 4-byte size. The check against remaining() runs before
        // the copy, so a claimed FFFFFFFF-byte array over a short buffer fails without allocating.
        if (!take_be(1 << (marker - 0xCC), size)) return fail("truncated byte array size");
        if (size > remaining()) return fail("byte array longer than the data");
        Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + size));
        pos_ += size;
        return Value(std::move(out));
      }
      // read_sized reads a 1-, 2- or 4-byte size (width codes 0, 1, 2) and passes it to the
      // matching reader. D3, D7 and DB fall to the unknown-marker error.
      case 0xD0: case 0xD1: case 0xD2: return read_sized(marker - 0xD0, [&](std::uint64_t n) { return read_string(n); });
      case 0xD4: case 0xD5: case 0xD6:
        return read_sized(marker - 0xD4, [&](std::uint64_t n) { return read_list(n, depth); });
      case 0xD8: case 0xD9: case 0xDA:
        return read_sized(marker - 0xD8, [&](std::uint64_t n) { return read_map(n, depth); });
      default: return fail(fmt::format("unknown marker 0x{:02X}", marker));
    }
  }

  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  static std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

  // Builds n bytes big-endian in 64 bits and then casts to T, so a uint8 structure tag reads one
  // byte. When fewer than n bytes remain it fails and the position does not move.
  template <class T>
  bool take_be(int n, T& out) {
    if (remaining() < static_cast<std::size_t>(n)) return false;
    std::uint64_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | bytes_[pos_++];
    out = static_cast<T>(value);
    return true;
  }

  template <class Int>
  std::expected<Value, std::string> read_int(int n) {
    std::uint64_t raw = 0;
    if (!take_be(n, raw)) return fail("truncated integer");
    // The cast through Int sign-extends: C9 FF 7F reads 0xFF7F, which as int16 is -129.
    return Value(std::int64_t{static_cast<Int>(raw)});
  }

  template <class ReadN>
  std::expected<Value, std::string> read_sized(int width_code, ReadN read_n) {
    std::uint64_t size = 0;
    if (!take_be(1 << width_code, size)) return fail("truncated size");
    return read_n(size);
  }

  std::expected<Value, std::string> read_string(std::uint64_t size) {
    if (size > remaining()) return fail("text longer than the data");
    std::string text(reinterpret_cast<const char*>(bytes_.data() + pos_), size);
    pos_ += size;
    if (!valid_utf8(text)) return fail("text is not UTF-8");
    return Value(std::move(text));
  }

  // Every element takes at least one byte, so a count beyond the rest of
  // the data is refused before anything is reserved.
  std::expected<Value, std::string> read_list(std::uint64_t size, int depth) {
    if (size > remaining()) return fail("list longer than the data");
    List items;
    items.reserve(size);
    for (std::uint64_t i = 0; i < size; ++i) {
      auto item = read(depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }

  std::expected<Value, std::string> read_map(std::uint64_t size, int depth) {
    // Each entry needs at least one key byte and one value byte, so a count above half the
    // remaining bytes cannot fit. Duplicate keys are all kept, in order.
    if (size > remaining() / 2) return fail("map longer than the data");
    Map entries;
    entries.reserve(size);
    for (std::uint64_t i = 0; i < size; ++i) {
      auto key = read(depth + 1);
      if (!key) return key;
      std::string* text = std::get_if<std::string>(&key->data);
      // A key that is not text fails the whole decode (A1 01 01 has the integer 1 as a key).
      if (text == nullptr) return fail("map key is not text");
      auto value = read(depth + 1);
      if (!value) return value;
      entries.emplace_back(std::move(*text), std::move(*value));
    }
    return Value(std::move(entries));
  }

  std::expected<Value, std::string> read_structure(std::uint64_t size, int depth) {
    Structure structure;
    // The tag byte comes right after the marker and is read before the field count is checked, so
    // a lone B1 reports a truncated structure.
    if (!take_be(1, structure.tag)) return fail("truncated structure");
    if (size > remaining()) return fail("structure longer than the data");
    structure.fields.reserve(size);
    for (std::uint64_t i = 0; i < size; ++i) {
      auto field = read(depth + 1);
      if (!field) return field;
      structure.fields.push_back(std::move(*field));
    }
    return Value(std::move(structure));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// Scans in stored order, so the first of several duplicate keys wins; a value that is not a map
// gives null.
const Value* Value::find(std::string_view key) const {
  const Map* map = get<Map>();
  if (map == nullptr) return nullptr;
  for (const auto& [k, v] : *map) {
    if (k == key) return &v;
  }
  return nullptr;
}

void encode(const Value& value, std::vector<std::uint8_t>& out) {
  struct Visitor {
    std::vector<std::uint8_t>& out;
    void operator()(std::nullptr_t) const { out.push_back(0xC0); }
    void operator()(bool v) const { out.push_back(v ? 0xC3 : 0xC2); }
    // Picks the shortest form. Values from -16 to 127 are the marker byte itself; -17 needs C8 EF;
    // 128 does not fit int8 and takes C9 00 80; values beyond int32 take nine bytes.
    void operator()(std::int64_t v) const {
      if (v >= -16 && v <= 127) {
        out.push_back(static_cast<std::uint8_t>(v));
      } else if (v >= INT8_MIN && v <= INT8_MAX) {
        out.push_back(0xC8);
        put_be(out, static_cast<std::uint64_t>(v), 1);
      } else if (v >= INT16_MIN && v <= INT16_MAX) {
        out.push_back(0xC9);
        put_be(out, static_cast<std::uint64_t>(v), 2);
      } else if (v >= INT32_MIN && v <= INT32_MAX) {
        out.push_back(0xCA);
        put_be(out, static_cast<std::uint64_t>(v), 4);
      } else {
        out.push_back(0xCB);
        put_be(out, static_cast<std::uint64_t>(v), 8);
      }
    }
    void operator()(double v) const {
      out.push_back(0xC1);
      put_be(out, std::bit_cast<std::uint64_t>(v), 8);
    }
    void operator()(const std::string& v) const { put_string(out, v); }
    void operator()(const Bytes& v) const {
      put_sized(out, v.size(), 0, 0xCC);
      out.insert(out.end(), v.begin(), v.end());
    }
    void operator()(const List& v) const {
      put_sized(out, v.size(), 0x90, 0xD4);
      for (const Value& item : v) encode(item, out);
    }
    void operator()(const Map& v) const {
      put_sized(out, v.size(), 0xA0, 0xD8);
      for (const auto& [key, item] : v) {
        // Keys are always written as text, which is the only key type the decoder accepts.
        put_string(out, key);
        encode(item, out);
      }
    }
    void operator()(const Structure& v) const {
      // Structures carry at most 15 fields.
      out.push_back(static_cast<std::uint8_t>(0xB0 | (v.fields.size() & 0x0F)));
      out.push_back(v.tag);
      for (const Value& field : v.fields) encode(field, out);
    }
  };
  std::visit(Visitor{out}, value.data);
}

std::expected<Value, std::string> decode(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  auto value = reader.read(0);
  // A value with bytes after it is still an error: 01 02 decodes 1 and then fails with "bytes left
  // after the value".
  if (value && reader.remaining() != 0) return std::unexpected(std::string("bytes left after the value"));
  return value;
}

}  // namespace kova::graph::bolt
