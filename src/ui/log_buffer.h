#pragma once
// Recent log lines under a byte budget. A view takes the lines it has not taken yet and learns
// how many of its top lines went away, instead of rebuilding everything (see LogView).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace corvantis::ui {

struct LogEntry {
  std::string Level;  // "error", "warning", "info" or "debug"
  std::string Text;   // without trailing line breaks
};

// Which levels are shown; a level that is missing is not shown.
using LevelFilter = std::map<std::string, bool>;

// The four levels in their fixed order (captions, pop-up).
inline constexpr std::array<std::string_view, 4> kLogLevels = {"error", "warning", "info", "debug"};

class LogBuffer {
 public:
  // The log panel's budget: 10 MiB of text.
  static constexpr std::size_t kPanelBudget = 10485760;

  explicit LogBuffer(std::size_t maxLen);

  // Stores a line (level normalised, trailing CR/LF removed). True when older entries were
  // dropped for the budget or this one had to be cut.
  bool Append(std::string_view level, std::string text);
  // For a view that takes the lines itself, straight from the buffer, and removes lines from
  // its top: entry i of the live ones (oldest first), how many of them the view has taken, and
  // how many lines it shows under its filter have been dropped since it last asked. (Only the
  // newest entry can be cut, and only before anyone took it.)
  std::string_view TextAt(std::size_t i) const { return entries_[i].text; }
  uint8_t LevelAt(std::size_t i) const { return entries_[i].level; }
  std::size_t Taken() const { return rendered_; }
  void SetTaken(std::size_t n) { rendered_ = n; }
  std::size_t TakeDroppedShown(const LevelFilter& filter);

  // The view now shows exactly the live entries under its filter.
  void ResetRendered();

  std::size_t Total() const { return total_; }  // bytes of the live entries, one line feed each
  std::size_t Live() const { return entries_.size(); }
  std::size_t MaxLen() const { return maxLen_; }

 private:
  struct Item {
    std::string text;
    uint8_t level;  // index into kLogLevels
  };
  using Shown = std::array<bool, kLogLevels.size()>;

  static Shown shownBy(const LevelFilter& filter);
  bool trim();

  std::deque<Item> entries_;
  std::size_t total_ = 0;
  std::size_t maxLen_;
  std::size_t rendered_ = 0;  // live entries, from the oldest, already handed to the view
  std::array<std::size_t, kLogLevels.size()> droppedRendered_{};  // per level, since the last render
};

// Index of a normalised level in kLogLevels.
uint8_t LogLevelIndex(std::string_view normalised);

}  // namespace corvantis::ui
