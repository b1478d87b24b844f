#pragma once
// The "Логи" tab: captured log lines, filtered by level, in a read-only plain-text view.
// Lines arrive in batches; the view is refreshed at most once per 200 ms, appending what is
// new and removing from its top what the buffer's budget dropped, so a flood never makes it
// rebuild its whole text. The view takes its lines from the buffer itself, in slices of a few
// milliseconds each, so the interface thread is never held for long.
#include <array>
#include <cstdint>
#include <string_view>
#include <deque>
#include <functional>
#include <string>

#include <QPointer>

#include "ui/log_buffer.h"

class QPlainTextEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace corvantis::desktop {

class LogPanel {
 public:
  // Refreshes at most this often.
  static constexpr int kFlushMs = 200;
  // The view shows at most this many of the newest lines. A text view's cost per change grows
  // with its size (its whole text is copied now and then), so it holds less than the buffer,
  // whose 10 MiB still serve every filter change.
  static constexpr std::size_t kViewLines = 20000;

  explicit LogPanel(std::size_t viewLines = kViewLines, std::size_t budget = ui::LogBuffer::kPanelBudget);
  // Deletes its widgets unless their window already did: its timers must not outlive it.
  ~LogPanel();
  LogPanel(const LogPanel&) = delete;
  LogPanel& operator=(const LogPanel&) = delete;

  QWidget* Widget() const { return box_; }
  // Interface thread only.
  void Append(const std::string& level, std::string text);
  void AppendBatch(std::deque<ui::LogEntry> batch);
  // Where the panel takes further lines by itself while it is busy with a batch.
  void SetSource(std::function<std::deque<ui::LogEntry>()> source) { source_ = std::move(source); }

  // Shows or hides a level and rebuilds the view at once.
  void SetLevel(const std::string& level, bool on);
  std::string FilterCaption() const;
  // The level check boxes, below the filter button.
  QWidget* ShowFilterPopUp();

  std::string Text() const;  // what the view shows
  // Whether changes still wait to be applied to the view (slices to come).
  bool Busy() const { return !inbox_.empty() || removeTop_ > 0 || buf_.Taken() < buf_.Live(); }
  int Refreshes() const { return refreshes_; }
  int Batches() const { return batches_; }
  bool FlushScheduled() const { return flushScheduled_; }
  const ui::LogBuffer& Buffer() const { return buf_; }
  QPlainTextEdit* View() const { return view_; }
  QPushButton* FilterButton() const { return btn_; }

 private:
  bool add(std::string_view level, std::string text);
  // Puts a line into the inbox, dropping from it what the budget would drop anyway.
  void receive(ui::LogEntry e);
  // Takes lines from the inbox into the buffer for about one slice; schedules the rest.
  void drain();
  void scheduleFlush();
  void flush();
  void render();
  // Applies changes to the view for about one slice: removes dropped lines from its top and
  // appends lines it has not taken yet, straight from the buffer; schedules the next slice
  // while work is left.
  void pump();
  // Empties the view and takes every line again (a filter change).
  void startOver();
  void skipAhead();

  ui::LogBuffer buf_;
  ui::LevelFilter selected_;
  std::array<bool, ui::kLogLevels.size()> shown_{};  // selected_ by level index
  std::deque<ui::LogEntry> inbox_;  // handed over, not yet in the buffer
  std::function<std::deque<ui::LogEntry>()> source_;
  std::size_t inboxBytes_ = 0;
  bool drainScheduled_ = false;
  QPointer<QWidget> box_;
  QPushButton* btn_;
  QPlainTextEdit* view_;
  QTimer* timer_;
  bool pending_ = false;
  bool flushScheduled_ = false;
  int64_t lastFlush_ = 0;  // Unix ms of the last flush that rendered; 0 before the first
  std::size_t lines_ = 0;      // lines the view holds
  std::size_t removeTop_ = 0;  // of those, how many are still to be removed from its top
  std::size_t capped_ = 0;     // shown lines taken from the buffer, oldest first, no longer in the view
  std::size_t viewLines_;
  bool pumpScheduled_ = false;
  std::string chunk_;  // the lines of one insertion, reused
  int refreshes_ = 0;
  int batches_ = 0;
};

}  // namespace corvantis::desktop
