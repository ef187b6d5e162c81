// A strict, streaming JSON reader for typed records: configuration now, LLM
// replies later. Unlike a DOM parse it sees duplicate keys, reports the first
// missing required key in field order, and ends every message with the line
// and column at which reading stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kova {

// Success, or the reader's message ("missing field `model` at line 1 column 20").
using ReadStatus = std::expected<void, std::string>;

struct NumberParts;  // what a number literal's scan gathers; internal to the reader

class JsonReader;

// One known key of a record: its name, whether it must be present, and how
// to read its value.
struct FieldReader {
  std::string_view name;
  bool required = false;
  std::function<ReadStatus(JsonReader&)> read;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Each reads one value at the current position into `out`; a value of
  // another JSON type is an error naming `expected`.
  ReadStatus read_string(std::string& out);
  ReadStatus read_bool(bool& out);
  ReadStatus read_u32(std::uint32_t& out);
  ReadStatus read_u64(std::uint64_t& out);
  ReadStatus read_f32(float& out);  // any number, narrowed to 32 bits
  ReadStatus read_value(Json& out);  // any value; a repeated key keeps the last
  ReadStatus skip_value();

  // Reads an object whose known keys are `fields`. Unknown keys are skipped
  // with their value; a key seen twice is "duplicate field `k`"; after the
  // object, the first required field not seen is "missing field `k`".
  // `expected` names the record in type errors ("struct LlmConfig").
  ReadStatus read_record(std::string_view expected, std::span<const FieldReader> fields);

  // Reads an array, calling `element` once per element in order.
  ReadStatus read_array(std::string_view expected,
                        const std::function<ReadStatus(JsonReader&)>& element);
  // An array of numbers, each as read_f32() reads it, appended to `out`:
  // the shape of an embedding, read without a call through a function
  // object per number.
  ReadStatus read_f32_array(std::string_view expected, std::vector<float>& out);

  // JSON null is absent; any other value is read by `read`.
  template <class T, class ReadFn>
  ReadStatus read_optional(std::optional<T>& out, ReadFn read) {
    if (consume_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto status = read(*this, value); !status) return status;
    out = std::move(value);
    return {};
  }

  // Only white space may follow the value just read.
  ReadStatus finish();

  // A failure of the caller's own making, with the current position.
  ReadStatus fail(std::string_view message) const { return error(message); }

 private:
  enum class Token { String, Number, Object, Array, True, False, Null, Invalid, End };

  Token peek();
  bool consume_null();
  std::unexpected<std::string> error(std::string_view message) const;
  std::unexpected<std::string> type_error(std::string_view expected);
  // Also gathers the literal's digits for the conversion (NumberParts).
  ReadStatus scan_number(std::string_view& literal, bool& is_integer, NumberParts& parts);
  ReadStatus scan_literal(std::string_view word);
  template <class Element>
  ReadStatus read_elements(std::string_view expected, const Element& element);
  ReadStatus read_integer(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  ReadStatus enter();  // bounds nesting depth

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Reads a whole document: `read` for the one value, then finish().
template <class T, class ReadFn>
std::expected<T, std::string> read_json_document(std::string_view text, ReadFn read) {
  JsonReader reader(text);
  T value{};
  if (auto status = read(reader, value); !status) return std::unexpected(status.error());
  if (auto status = reader.finish(); !status) return std::unexpected(status.error());
  return value;
}

// Reads an LLM reply that should hold one JSON document: surrounding white
// space and code fences are removed first. A failure is a `kind` error
// "JSON parse error: <message>\nRaw: <the reply as received>".
template <class T, class ReadFn>
Result<T> read_llm_reply(std::string_view reply, ErrorKind kind, ReadFn read) {
  auto value = read_json_document<T>(strip_code_fences(reply), read);
  if (!value) return fail(kind, "JSON parse error: " + value.error() + "\nRaw: " + std::string(reply));
  return std::move(*value);
}

}  // namespace kova
