// UTC timestamps in the one text form used everywhere ("2026-01-05T09:03:07Z").
#pragma once

#include <cstdint>
#include <string>

namespace kova {

// The current UTC time as exactly 20 characters, seconds truncated.
std::string now_timestamp();

// `seconds` since the Unix epoch in the same form; times before the epoch
// yield 1970-01-01T00:00:00Z.
std::string format_timestamp(std::int64_t seconds);

// Today's UTC date as "YYYY-MM-DD", the first ten characters of now_timestamp().
std::string utc_date();

}  // namespace kova
