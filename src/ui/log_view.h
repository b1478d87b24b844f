#pragma once
// The log tab's bookkeeping without a toolkit: which lines a text view shows under the level
// filter, and the steps that bring the view up to date — how many lines to remove from its top,
// what to append — so that it never rebuilds its whole text for a flood and never holds more
// than its share of the newest lines. The view applies the steps as they come, a few at a time.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "ui/log_buffer.h"

namespace corvantis::ui {

class LogView {
 public:
  // A text view's cost per change grows with its size, so it holds fewer lines than the
  // buffer, whose 10 MiB still serve every filter change.
  static constexpr std::size_t kViewLines = 20000;

  struct Step {
    bool Clear = false;         // empty the view first
    std::size_t RemoveTop = 0;  // then remove this many lines from its top
    std::string Append;         // then append this text (its lines, separated by line feeds)
    std::size_t Lines = 0;      // the lines in Append
  };

  explicit LogView(std::size_t viewLines = kViewLines, std::size_t budget = LogBuffer::kPanelBudget);

  // Stores a line (breaks inside it become line separators: one entry, one view line). True
  // when the view changes for it: its level is shown, or shown lines were dropped.
  bool Add(std::string_view level, std::string text);
  // Counts in what the budget dropped since the last call; a refresh starts with it.
  void Refresh();
  // The next step, with at most maxLines lines appended and removed.
  Step Next(std::size_t maxLines);
  // Whether steps are still to come.
  bool Pending() const { return clear_ || removeTop_ > 0 || buf_.Taken() < buf_.Live(); }

  // Shows or hides a level; true when that changed, and the view then starts over.
  bool SetLevel(std::string_view level, bool on);
  bool Shown(std::string_view level) const { return shown_[LogLevelIndex(level)]; }
  // "Уровни: все", "Уровни: нет" or the shown levels joined by "+".
  std::string Caption() const;

  const LogBuffer& Buffer() const { return buf_; }
  // The lines the view holds once it applied every step handed out.
  std::size_t Lines() const { return lines_ - removeTop_; }

 private:
  void skipAhead();

  LogBuffer buf_;
  std::array<bool, kLogLevels.size()> shown_{true, true, true, false};
  std::size_t viewLines_;
  bool clear_ = false;
  std::size_t lines_ = 0;      // lines the view holds after the steps handed out
  std::size_t removeTop_ = 0;  // of those, how many are still to be removed from its top
  std::size_t capped_ = 0;     // shown lines taken from the buffer, oldest first, no longer in the view
};

}  // namespace corvantis::ui
