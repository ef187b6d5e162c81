/*
 * Builds the text of HTTP failures and endpoint URLs: reason_phrase names a status, to_utf8_lossy
 * turns any bytes into valid UTF-8, body_excerpt caps a body at 500 bytes through it, and
 * status_error_text joins them as "HTTP <status> <phrase>: <excerpt>"; join_url joins a base URL
 * and a path.
 */
#include <fmt/format.h>

#include "net/http_client.hpp"

namespace kova::net {

// Each phrase is a string literal, so the returned view never dangles; unlisted codes such as 299
// or 599 get the placeholder.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Copies each well-formed sequence unchanged and writes one three-byte replacement sequence for
// each broken one.
std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4; continuation bytes and 0xF8 upward give 0, which is always broken.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    char32_t c = 0;
    if (ok) {
      // The mask 0x7F >> len keeps the lead byte's payload bits; for C3 A9, c starts at 0x03 and
      // becomes (0x03 << 6) | 0x29 = 0xE9.
      c = len == 1 ? b0 : b0 & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        c = (c << 6) | (b & 0x3F);
      }
    }
    // kMin[len] is the least code point a sequence of that length may carry, so overlong forms
    // fail; values past 0x10FFFF and surrogates such as ED A0 80 (0xD800) fail too.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // A broken sequence is replaced as one unit: its lead byte and the
    // continuation bytes that follow it.
    std::size_t skip = 1;
    while (skip < len && i + skip < bytes.size() && (static_cast<unsigned char>(bytes[i + skip]) & 0xC0) == 0x80) ++skip;
    i += skip;
  }
  return out;
}

// A body over 500 bytes keeps its first 500, cut back to a lead byte, plus its full size. With 499
// ASCII bytes followed by C3 A9, byte 500 is a continuation, so 499 bytes are kept.
std::string body_excerpt(std::string_view bytes) {
  constexpr std::size_t kKept = 500;
  if (bytes.size() <= kKept) return to_utf8_lossy(bytes);
  std::size_t cut = kKept;
  // Back to the start of a character, so the excerpt does not end in half of one.
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", to_utf8_lossy(bytes.substr(0, cut)), bytes.size());
}

std::string status_error_text(const HttpResponse& response) {
  return fmt::format("HTTP {} {}: {}", response.status, reason_phrase(response.status), body_excerpt(response.body));
}

// Every trailing slash of base is dropped and path is appended unchanged, so the path must bring
// its own leading slash.
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

}  // namespace kova::net
