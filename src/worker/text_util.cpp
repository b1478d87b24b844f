#include "worker/text_util.h"

#include "base/text.h"

namespace corvantis::worker {

std::string trimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string cutTail(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "(вывод обрезан)\n" + text.substr(start);
}

}  // namespace corvantis::worker
