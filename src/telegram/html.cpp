#include "telegram/html.h"

#include <cstdint>

#include "base/format.h"

namespace corvantis::telegram {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
std::size_t validRuneLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = validRuneLen(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string truncateUTF8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Walk whole characters; stop at the first invalid byte, since no longer prefix is valid.
  std::size_t end = 0;
  while (end < limit) {
    std::size_t n = validRuneLen(text, end);
    if (n == 0 || end + n > limit) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

std::string formatOutgoing(std::string_view text, const std::vector<chat::Option>& options, std::string_view) {
  std::string out = escapeHTML(text);
  if (options.empty()) return out;
  out += "\n\n";
  for (std::size_t i = 0; i < options.size(); ++i) {
    out += base::Sprintf("<b>%d.</b> %s\n", i + 1, escapeHTML(options[i].Label));
  }
  return out;
}

std::string cutFormatted(std::string_view formatted, std::size_t limit) {
  std::string out = truncateUTF8(formatted, limit);
  if (out.size() == formatted.size()) return out;
  // The cut may fall inside markup this channel wrote: an entity ("&amp;"), a tag, or between
  // "<b>" and "</b>". Telegram rejects the whole message then, so drop the broken piece.
  for (bool changed = true; changed;) {
    changed = false;
    auto amp = out.rfind('&');
    if (amp != std::string::npos && out.find(';', amp) == std::string::npos) {
      out.resize(amp);
      changed = true;
    }
    auto lt = out.rfind('<');
    if (lt != std::string::npos && out.find('>', lt) == std::string::npos) {
      out.resize(lt);
      changed = true;
    }
    auto open = out.rfind("<b>");
    auto close = out.rfind("</b>");
    if (open != std::string::npos && (close == std::string::npos || close < open)) {
      out.resize(open);
      changed = true;
    }
  }
  return out;
}

}  // namespace corvantis::telegram
