// PackStream, the value encoding of the Bolt protocol: null, booleans,
// 64-bit integers, doubles, byte arrays, UTF-8 text, lists, maps (order
// kept) and tagged structures (nodes, relationships, messages).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kova::graph::bolt {

struct Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<std::string, Value>>;
using Bytes = std::vector<std::uint8_t>;

struct Structure {
  std::uint8_t tag = 0;
  std::vector<Value> fields;
};

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Bytes, List, Map, Structure> data = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : data(v) {}
  Value(std::int64_t v) : data(v) {}
  Value(int v) : data(std::int64_t{v}) {}
  Value(double v) : data(v) {}
  Value(std::string v) : data(std::move(v)) {}
  Value(const char* v) : data(std::string(v)) {}
  Value(Bytes v) : data(std::move(v)) {}
  Value(List v) : data(std::move(v)) {}
  Value(Map v) : data(std::move(v)) {}
  Value(Structure v) : data(std::move(v)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&data);
  }
  // The member `key` of a map, or null.
  const Value* find(std::string_view key) const;
};

// Appends the encoding of `value` to `out`.
void encode(const Value& value, std::vector<std::uint8_t>& out);

// Reads exactly one value filling all of `bytes`. Bad input (truncated,
// unknown marker, a length beyond the data, nesting deeper than 64, text
// that is not UTF-8) is an error text; nothing is read out of bounds.
std::expected<Value, std::string> decode(std::span<const std::uint8_t> bytes);

}  // namespace kova::graph::bolt
