#pragma once
// The "Логи" tab: captured log lines, filtered by level, in a read-only plain-text view.
// Lines arrive in batches; the view is refreshed at most once per 200 ms and brought up to date
// in slices of a few milliseconds, by the steps its LogView hands out, so a flood never holds
// the interface thread for long nor makes the view rebuild its whole text.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include <QPointer>

#include "ui/log_view.h"

class QPlainTextEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace corvantis::desktop {

class LogPanel {
 public:
  // Refreshes at most this often.
  static constexpr int kFlushMs = 200;

  explicit LogPanel(std::size_t viewLines = ui::LogView::kViewLines, std::size_t budget = ui::LogBuffer::kPanelBudget);
  // Deletes its widgets unless their window already did: its timers must not outlive it.
  ~LogPanel();
  LogPanel(const LogPanel&) = delete;
  LogPanel& operator=(const LogPanel&) = delete;

  QWidget* Widget() const { return box_; }
  QPlainTextEdit* View() const { return view_; }
  // Interface thread only.
  void Append(const std::string& level, std::string text);
  void AppendBatch(std::deque<ui::LogEntry> batch);
  // Where the panel takes further lines by itself while it is busy with a batch.
  void SetSource(std::function<std::deque<ui::LogEntry>()> source) { source_ = std::move(source); }

  // Shows or hides a level and rebuilds the view at once.
  void SetLevel(const std::string& level, bool on);
  bool Shown(const std::string& level) const { return logView_.Shown(level); }

 private:
  // Puts a line into the inbox, dropping from it what the budget would drop anyway.
  void receive(ui::LogEntry e);
  // Takes lines from the inbox into the buffer for about one slice; schedules the rest.
  void drain();
  void scheduleFlush();
  void flush();
  // Applies the view's steps for about one slice; schedules the next slice while work is left.
  void pump();
  void showFilterPopUp();

  ui::LogView logView_;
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
  bool pumpScheduled_ = false;
};

}  // namespace corvantis::desktop
