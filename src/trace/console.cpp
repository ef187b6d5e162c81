/*
 * Formats each trace event as one text line: a UTC timestamp, the padded level, the open spans
 * from outermost to innermost with their fields, then the target, the event name and the event's
 * fields. ANSI escape sequences are added only when colour is on. ConsoleSubscriber applies its
 * filter, builds the line with no lock held, and writes it to the sink under `write_mutex_`.
 * console_options_from_env fills the options from KOVA_LOG and NO_COLOR, with a sink that writes
 * to standard output.
 */
#include "trace/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace kova::trace {
namespace {

// Standard ANSI sequences: reset, dim, bold and italic.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Standard ANSI foreground colour codes, one for each level. Off, and any value not listed, gets
// an empty string, so no code is written.
std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<int>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// An absent value prints as None (as in agent_id=None), a boolean as true or false, and text
// quoted. Every other kind goes through fmt's default format, so 0.5 gives 0.5 and -1 gives -1.
void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out += "None";
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          append_quoted(out, v);
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
}

// Writes name=value pairs separated by single spaces, with no leading or trailing space. Only the
// name is set in italics.
void append_fields(std::string& out, std::span<const Field> fields, bool color) {
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out.push_back(' ');
    first = false;
    if (color) out += kItalic;
    out += field.name;
    if (color) out += kReset;
    out.push_back('=');
    append_value(out, field.value);
  }
}

}  // namespace

ConsoleOptions console_options_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  ConsoleOptions options;
  options.filter = Filter::from_env();
  // Colour is on when NO_COLOR is unset or set to the empty string.
  options.color = no_color == nullptr || *no_color == '\0';
  options.sink = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing after every line makes each line appear at once, even when stdout is a buffered
    // pipe.
    std::fflush(stdout);
  };
  return options;
}

// Follows the parent() links from the innermost span up to the root, then writes them in reverse.
// For an event inside "scan" inside "search", the output is "search:scan:". Braces appear only for
// a span that has fields.
void append_span_context(std::string& out, const SpanRecord* innermost, bool color) {
  std::vector<const SpanRecord*> spans;
  for (const SpanRecord* span = innermost; span != nullptr; span = span->parent()) spans.push_back(span);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (color) out += kBold;
    out += (*it)->callsite().name;
    if (color) out += kReset;
    if (!(*it)->fields().empty()) {
      out.push_back('{');
      append_fields(out, (*it)->fields(), color);
      out.push_back('}');
    }
    out.push_back(':');
  }
}

std::string format_event_line(const Event& event, bool color) {
  std::string line;
  // Splits the time into whole seconds and a microsecond remainder. For example, 07.123456789 s
  // prints as 07 and .123456; the nanoseconds are dropped.
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(event.time);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(event.time - seconds);
  if (color) line += kDim;
  line += fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, micros.count());
  if (color) line += kReset;
  line.push_back(' ');

  Level level = event.callsite.level;
  if (color) line += level_color(level);
  // Right-aligned to width 5, so "INFO" becomes " INFO". That padding gives the two spaces after
  // the timestamp which the tests expect.
  line += fmt::format("{:>5}", level_name(level));
  if (color) line += kReset;
  line.push_back(' ');

  append_span_context(line, event.parent, color);
  // The separating space is written only when there is a span context, so an event outside any
  // span has its target right after the level.
  if (event.parent != nullptr) line.push_back(' ');

  if (color) line += kDim;
  line += event.callsite.target;
  line.push_back(':');
  if (color) line += kReset;
  line.push_back(' ');
  line += event.callsite.name;
  if (!event.fields.empty()) {
    line.push_back(' ');
    append_fields(line, event.fields, color);
  }
  line.push_back('\n');
  return line;
}

ConsoleSubscriber::ConsoleSubscriber(ConsoleOptions options) : options_(std::move(options)) {}

void ConsoleSubscriber::on_event(const Event& event) {
  // on_event applies the filter itself, so an event passed straight to it is still dropped when
  // the filter rejects it.
  if (!options_.filter.enabled(event.callsite.level, event.callsite.target)) return;
  // Formatting runs before the lock is taken; only the sink call is serialized.
  std::string line = format_event_line(event, options_.color);
  std::lock_guard lock(write_mutex_);
  options_.sink(line);
}

}  // namespace kova::trace
