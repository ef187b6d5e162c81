/*
 * Formats epoch seconds as fixed-width UTC text through the chrono calendar types; now_timestamp
 * and utc_date read the system clock and reuse that format.
 */
#include "core/timestamp.hpp"

#include <chrono>

#include <fmt/format.h>

namespace kova {

std::string format_timestamp(std::int64_t seconds) {
  using namespace std::chrono;
  // Clamping makes any time before the epoch print as the epoch itself.
  if (seconds < 0) seconds = 0;
  sys_seconds time{std::chrono::seconds(seconds)};
  // Splitting at the day boundary gives the date and the time of day; for 1767603787 the remainder
  // is 09:03:07.
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string now_timestamp() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return format_timestamp(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

// The "YYYY-MM-DD" prefix of the 20-character form.
std::string utc_date() { return now_timestamp().substr(0, 10); }

}  // namespace kova
