// The strict JSON reader: any value, and a record with one field of each kind.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"

using kova::FieldReader;
using kova::JsonReader;
using kova::ReadStatus;

namespace {

void read_any(std::string_view text) {
  JsonReader reader(text);
  kova::Json value;
  if (!reader.read_value(value) || !reader.finish()) return;
  // What the reader accepts is a JSON document, so the DOM parser agrees and
  // the value survives a round trip.
  if (!kova::Json::accept(text)) std::abort();
  if (kova::Json::parse(value.dump()) != value) std::abort();
}

void read_typed(std::string_view text) {
  std::string s;
  bool b = false;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  float f = 0;
  std::optional<std::string> maybe;
  std::vector<float> numbers;
  kova::Json any;
  const std::array fields = {
      FieldReader{"s", true, [&](JsonReader& r) { return r.read_string(s); }},
      FieldReader{"b", false, [&](JsonReader& r) { return r.read_bool(b); }},
      FieldReader{"u32", false, [&](JsonReader& r) { return r.read_u32(u32); }},
      FieldReader{"u64", false, [&](JsonReader& r) { return r.read_u64(u64); }},
      FieldReader{"f", false, [&](JsonReader& r) { return r.read_f32(f); }},
      FieldReader{"maybe", false,
                  [&](JsonReader& r) {
                    return r.read_optional(maybe, [](JsonReader& rs, std::string& v) { return rs.read_string(v); });
                  }},
      FieldReader{"numbers", false,
                  [&](JsonReader& r) {
                    return r.read_array("an array of numbers", [&](JsonReader& rn) -> ReadStatus {
                      float x = 0;
                      if (auto status = rn.read_f32(x); !status) return status;
                      numbers.push_back(x);
                      return {};
                    });
                  }},
      FieldReader{"any", false, [&](JsonReader& r) { return r.read_value(any); }},
  };
  JsonReader reader(text);
  auto status = reader.read_record("struct Sample", fields);
  if (status) status = reader.finish();
  // Every failure says where reading stopped.
  if (!status && status.error().find(" at line ") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_any(text);
  read_typed(text);
  return 0;
}
