// The dynamic JSON value and the text helpers every component shares.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kova {

// Objects keep their members in ascending byte order of the names (a
// std::map with char_traits ordering); numbers stay unsigned, signed or float.
using Json = nlohmann::json;

// Compact text (no white space), members in ascending byte order. Invalid
// UTF-8 inside strings is written as U+FFFD rather than failing.
std::string to_compact_json(const Json& value);

// A 32-bit float as its shortest round-trip decimal ("0.1", "1.0", "1e-7").
std::string format_f32(float value);

// A JSON number that serialises as format_f32(value): 0.1f is written 0.1,
// not 0.10000000149011612. Non-finite values become null, as JSON has no
// spelling for them.
Json json_from_f32(float value);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// How an LLM reply meant to be JSON is cleaned before parsing: trim white
// space; if it then begins with "```json" drop every leading repetition of
// it, else if it begins with "```" drop every leading "```"; in both cases
// drop every trailing "```" and trim again. Text that does not begin with a
// fence is only trimmed.
std::string_view strip_code_fences(std::string_view text);

}  // namespace kova
