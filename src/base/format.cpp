/*
 * Renders text as a quoted, escaped literal and gives an error a sentinel's kind. Quote walks the
 * input rune by rune, escaping control characters and undecodable bytes and copying other UTF-8
 * unchanged.
 */
#include "base/format.h"

#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace corvantis::base {

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    // A byte that does not decode is written as hex and skipped alone, so decoding resumes at the
    // next one: 0xff becomes \xff.
    if (n == 0) {
      unsigned char b = s[i];
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[static_cast<unsigned char>(c) >> 4];
            out += hex[c & 15];
          } else {
            out += c;
          }
      }
    } else if (cp >= 0x80 && cp < 0xA0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// An err that already has sentinel in its chain is returned as is, which keeps the sentinel's text
// from being repeated at each layer.
Error Under(const Error& sentinel, const Error& err) {
  return Is(err, sentinel) ? err : Err("{}: {}", sentinel, err);
}

}  // namespace corvantis::base
