#pragma once
// Collects log lines on the thread that receives them until the interface thread takes them
// all at once, so a flood costs one hand-over per batch rather than one per line. Lines that
// the budget would drop anyway are dropped here already, so a stalled taker holds no more
// than the budget. After a hand-over the taker keeps taking by itself while it is busy; only
// when it finds nothing does the next line call for a hand-over again, so a busy taker is
// never flooded with calls.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "ui/log_buffer.h"

namespace corvantis::ui {

class LogBatch {
 public:
  explicit LogBatch(std::size_t budget) : budget_(budget) {}

  // Adds a line. True when the taker is waiting for a hand-over: the caller then schedules one.
  bool Add(std::string level, std::string text);
  // Everything collected, oldest first. When there is nothing, the next Add calls for a
  // hand-over again.
  std::deque<LogEntry> Take();
  std::size_t Size();

 private:
  std::mutex mu_;
  std::deque<LogEntry> items_;
  std::size_t bytes_ = 0;
  std::size_t budget_;
  bool posted_ = false;
};

}  // namespace corvantis::ui
