/*
 * Add and Take meet under one mutex; posted_ stays raised through Takes that return lines and
 * falls only on an empty one.
 */
#include "ui/log_batch.h"

namespace corvantis::ui {

bool LogBatch::Add(std::string level, std::string text) {
  std::lock_guard lk(mu_);
  bytes_ += text.size() + 1;
  items_.push_back(LogEntry{std::move(level), std::move(text)});
  // The newest line stays even when it alone exceeds the budget.
  while (bytes_ > budget_ && items_.size() > 1) {
    bytes_ -= items_.front().Text.size() + 1;
    items_.pop_front();
  }
  if (posted_) return false;
  posted_ = true;
  return true;
}

std::deque<LogEntry> LogBatch::Take() {
  std::lock_guard lk(mu_);
  std::deque<LogEntry> out;
  out.swap(items_);
  bytes_ = 0;
  if (out.empty()) posted_ = false;
  return out;
}

std::size_t LogBatch::Size() {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace corvantis::ui
