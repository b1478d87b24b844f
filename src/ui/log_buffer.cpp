/*
 * Append settles the level index, strips line ends, charges the text plus one byte, and lets trim
 * evict from the front. Because eviction shifts the index of what remains, trim also lowers
 * rendered_ and counts per level the lines the view had already taken, which TakeDroppedShown
 * later reports and clears.
 */
#include "ui/log_buffer.h"

#include "ui/texts.h"

namespace corvantis::ui {

uint8_t LogLevelIndex(std::string_view normalised) {
  for (uint8_t i = 0; i < kLogLevels.size(); ++i) {
    if (kLogLevels[i] == normalised) return i;
  }
  return 2;  // info
}

LogBuffer::LogBuffer(std::size_t maxLen) : maxLen_(maxLen) {}

bool LogBuffer::Append(std::string_view level, std::string text) {
  // Captured lines come with a level already in normal form; only others need the mapping.
  uint8_t lvl = LogLevelIndex(level);
  if (lvl == 2 && level != "info") lvl = LogLevelIndex(NormalizeLogLevel(level));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  total_ += text.size() + 1;
  entries_.push_back(Item{std::move(text), lvl});
  return trim();
}

bool LogBuffer::trim() {
  std::size_t dropped = 0;
  // With a budget of 10, entries of 4, 4 and 2 bytes total 13; dropping the first leaves 8, and a
  // rendered_ of 2 becomes 1.
  while (total_ > maxLen_ && entries_.size() > 1) {
    const Item& old = entries_.front();
    total_ -= old.text.size() + 1;
    if (dropped < rendered_) ++droppedRendered_[old.level];
    ++dropped;
    entries_.pop_front();
  }
  rendered_ = dropped >= rendered_ ? 0 : rendered_ - dropped;

  // A lone entry is not evicted, so it is cut instead; total_ may then reach maxLen_ + 1, counting
  // its line feed.
  if (entries_.size() == 1 && entries_.back().text.size() > maxLen_) {
    CapTail(entries_.back().text, maxLen_);
    total_ = entries_.back().text.size() + 1;
    return true;
  }
  return dropped > 0;
}

LogBuffer::Shown LogBuffer::shownBy(const LevelFilter& filter) {
  Shown s{};
  for (std::size_t i = 0; i < kLogLevels.size(); ++i) {
    auto it = filter.find(std::string(kLogLevels[i]));
    s[i] = it != filter.end() && it->second;
  }
  return s;
}

std::size_t LogBuffer::TakeDroppedShown(const LevelFilter& filter) {
  const Shown shown = shownBy(filter);
  std::size_t n = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i]) n += droppedRendered_[i];
  }
  droppedRendered_.fill(0);
  return n;
}

void LogBuffer::ResetRendered() {
  rendered_ = entries_.size();
  droppedRendered_.fill(0);
}

}  // namespace corvantis::ui
