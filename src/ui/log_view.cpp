/*
 * Lines go through Add into the buffer, and the view catches up by Refresh followed by Next until
 * Pending is false. Refresh turns the buffer's evictions into lines to remove. Next emits a
 * bounded step and updates the counters as if it were already applied, so each step must be
 * applied once and in order. A level change resets the counters and replays the buffer from its
 * oldest entry.
 */
#include "ui/log_view.h"

#include <algorithm>

#include "ui/texts.h"

namespace corvantis::ui {

namespace {

void keepOneLine(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.find('\n') == std::string::npos && text.find('\r') == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In "a\r\nb" the CR is skipped and the LF writes the separator, so the pair yields one.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\r' || c == '\n') {
      out += "\u2028";
    } else {
      out.push_back(c);
    }
  }
  text.swap(out);
}

LevelFilter filterOf(const std::array<bool, kLogLevels.size()>& shown) {
  LevelFilter f;
  for (std::size_t i = 0; i < kLogLevels.size(); ++i) f[std::string(kLogLevels[i])] = shown[i];
  return f;
}

}  // namespace

LogView::LogView(std::size_t viewLines, std::size_t budget)
    : buf_(budget), viewLines_(std::max<std::size_t>(viewLines, 1)) {}

bool LogView::Add(std::string_view level, std::string text) {
  uint8_t lvl = LogLevelIndex(level);
  if (lvl == 2 && level != "info") lvl = LogLevelIndex(NormalizeLogLevel(level));
  keepOneLine(text);
  const bool dropped = buf_.Append(kLogLevels[lvl], std::move(text));
  return shown_[lvl] || dropped;
}

void LogView::Refresh() {
  // Of the shown lines the buffer dropped, the oldest may have left the view already.
  const std::size_t dropped = buf_.TakeDroppedShown(filterOf(shown_));
  // With 9 dropped and 7 already out of the view, capped_ falls to 0 and only 2 more lines must be
  // removed.
  const std::size_t gone = std::min(dropped, capped_);
  capped_ -= gone;
  removeTop_ += dropped - gone;
}

void LogView::skipAhead() {
  // More lines wait than the view shows: only the newest viewLines_ of them will be in it, so
  // the older ones (and everything the view holds now) are passed over instead of appended and
  // removed again.
  const std::size_t live = buf_.Live();
  std::size_t j = live, shown = 0;
  while (j > buf_.Taken() && shown < viewLines_) {
    --j;
    if (shown_[buf_.LevelAt(j)]) ++shown;
  }
  if (shown < viewLines_) return;  // they all fit
  std::size_t passed = 0;
  for (std::size_t i = buf_.Taken(); i < j; ++i) {
    if (shown_[buf_.LevelAt(i)]) ++passed;
  }
  // Example: viewLines_ 3, 10 live, 2 taken and held, all shown. j stops at 7, passed is 5,
  // capped_ grows by 7, and removeTop_ equals lines_, so Next clears the view.
  capped_ += (lines_ - removeTop_) + passed;
  removeTop_ = lines_;
  buf_.SetTaken(j);
}

LogView::Step LogView::Next(std::size_t maxLines) {
  maxLines = std::max<std::size_t>(maxLines, 1);
  Step s;
  if (clear_) {
    s.Clear = true;
    clear_ = false;
  }
  if (buf_.Live() - buf_.Taken() > viewLines_) skipAhead();
  if (removeTop_ > 0 && removeTop_ >= lines_) {
    // Everything goes: a fresh view is cheaper than removing it all.
    s.Clear = true;
    lines_ = 0;
    removeTop_ = 0;
  }
  if (removeTop_ > 0) {
    s.RemoveTop = std::min(removeTop_, maxLines);
    lines_ -= s.RemoveTop;
    removeTop_ -= s.RemoveTop;
  }
  std::size_t i = buf_.Taken();
  for (const std::size_t live = buf_.Live(); i < live && s.Lines < maxLines; ++i) {
    if (!shown_[buf_.LevelAt(i)]) continue;
    // The break precedes a line, so it is left out only when nothing stands before it.
    if (lines_ + s.Lines > 0) s.Append += '\n';
    s.Append += buf_.TextAt(i);
    ++s.Lines;
  }
  buf_.SetTaken(i);
  lines_ += s.Lines;
  // With viewLines_ 3, a view of 3 that gains 2 leaves removeTop_ at 2 for the next step. Counting
  // them in capped_ now keeps a later eviction from removing them twice.
  if (lines_ - removeTop_ > viewLines_) {
    const std::size_t over = lines_ - removeTop_ - viewLines_;
    removeTop_ += over;
    capped_ += over;
  }
  return s;
}

bool LogView::SetLevel(std::string_view level, bool on) {
  bool& shown = shown_[LogLevelIndex(level)];
  if (shown == on) return false;
  shown = on;
  clear_ = true;
  lines_ = 0;
  removeTop_ = 0;
  capped_ = 0;
  buf_.ResetRendered();
  // Must follow ResetRendered, which marks the live entries as taken; zero makes Next walk the
  // whole buffer again.
  buf_.SetTaken(0);
  return true;
}

std::string LogView::Caption() const {
  std::string names;
  std::size_t count = 0;
  for (std::size_t i = 0; i < kLogLevels.size(); ++i) {
    if (!shown_[i]) continue;
    if (count++) names += "+";
    names += kLogLevels[i];
  }
  if (count == kLogLevels.size()) return "Уровни: все";
  if (count == 0) return "Уровни: нет";
  return "Уровни: " + names;
}

}  // namespace corvantis::ui
