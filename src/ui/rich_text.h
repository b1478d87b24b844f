#pragma once
// A transcript's text in parts that are shown either as plain text (what the user typed) or as
// Markdown (what the system and the agents answer). The byte cap works on the text as a whole.
#include <cstddef>
#include <deque>
#include <string>

namespace corvantis::ui {

struct TextPart {
  std::string text;
  bool markdown = false;
};

class RichText {
 public:
  RichText() = default;
  // Plain text.
  RichText(std::string plain) { Add(std::move(plain)); }  // NOLINT: a plain text is a rich text

  // Appends a part; joins it to the last part when both are shown the same way.
  RichText& Add(std::string text, bool markdown = false);
  RichText& Add(const RichText& more);
  void Clear();

  // Keeps at most the last max bytes of the whole text, starting on a character boundary.
  // Returns whether anything was dropped.
  bool Cap(std::size_t max);

  // All parts' text, as it would read without formatting.
  std::string Plain() const;
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  const std::deque<TextPart>& Parts() const { return parts_; }

 private:
  std::deque<TextPart> parts_;
  std::size_t size_ = 0;
};

}  // namespace corvantis::ui
