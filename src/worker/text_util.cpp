/*
 * Shortens long text to its last bytes; the marker line comes on top of n.
 */
#include "worker/text_util.h"

#include "base/text.h"

namespace corvantis::worker {

std::string cutTail(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  return "(вывод обрезан)\n" + std::string(base::CutUTF8(text, n, base::Keep::Tail));
}

}  // namespace corvantis::worker
