#include "telegram/html.h"

#include "base/format.h"
#include "base/text.h"

namespace corvantis::telegram {

std::string escapeHTML(std::string_view text) {
  // Valid UTF-8 never has these three bytes inside a longer sequence, so after the repair a
  // byte-wise pass is enough.
  std::string valid = base::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size() + valid.size() / 8);
  for (char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string formatOutgoing(std::string_view text, const std::vector<chat::Option>& options, std::string_view) {
  std::string out = escapeHTML(text);
  if (options.empty()) return out;
  out += "\n\n";
  for (std::size_t i = 0; i < options.size(); ++i) {
    out += base::Format("<b>{}.</b> {}\n", i + 1, escapeHTML(options[i].Label));
  }
  return out;
}

std::string cutFormatted(std::string_view formatted, std::size_t limit) {
  std::string out(base::CutUTF8(formatted, limit));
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
