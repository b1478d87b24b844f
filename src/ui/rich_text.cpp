/*
 * Add merges neighbours of the same kind and ignores empty text, so adjacent parts differ in kind
 * and none is empty; Cap trims from the front, which preserves both. size_ is kept equal to the
 * sum of the part sizes.
 */
#include "ui/rich_text.h"

#include "base/text.h"

namespace corvantis::ui {

RichText& RichText::Add(std::string text, bool markdown) {
  if (text.empty()) return *this;
  size_ += text.size();
  if (!parts_.empty() && parts_.back().markdown == markdown) {
    parts_.back().text += text;
  } else {
    parts_.push_back(TextPart{std::move(text), markdown});
  }
  return *this;
}

RichText& RichText::Add(const RichText& more) {
  for (const auto& p : more.parts_) Add(p.text, p.markdown);
  return *this;
}

void RichText::Clear() {
  parts_.clear();
  size_ = 0;
}

bool RichText::Cap(std::size_t max) {
  if (size_ <= max) return false;
  std::size_t excess = size_ - max;
  while (!parts_.empty() && parts_.front().text.size() <= excess) {
    excess -= parts_.front().text.size();
    size_ -= parts_.front().text.size();
    parts_.pop_front();
  }
  // Parts "abc" and "defgh" with max 4: excess is 4, the first part goes, and the remaining 1 cuts
  // "d".
  if (excess > 0 && !parts_.empty()) {
    std::string& first = parts_.front().text;
    const std::size_t cut = first.size() - base::CutUTF8(first, first.size() - excess, base::Keep::Tail).size();
    first.erase(0, cut);
    size_ -= cut;
    // Moving to a character boundary can consume the entire part.
    if (first.empty()) parts_.pop_front();
  }
  return true;
}

std::string RichText::Plain() const {
  std::string out;
  out.reserve(size_);
  for (const auto& p : parts_) out += p.text;
  return out;
}

}  // namespace corvantis::ui
