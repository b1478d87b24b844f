#pragma once
// The small panels the window is built from: a chat tab's transcript and composer, the agent
// state, and the selected task's details. Every call runs on the interface thread. What they
// show is decided by the window's model; the panels draw it and forward the user's input.
#include <cstdint>
#include <functional>
#include <string>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBrowser>

#include "storage/models.h"
#include "ui/commands.h"
#include "ui/rich_text.h"

class QLabel;
class QPushButton;
class QWidget;

namespace corvantis::desktop {

// The composer's entry: several lines; Enter sends, Shift+Enter breaks the line, Up in an
// empty entry brings back the last message sent.
class Entry : public QPlainTextEdit {
 public:
  std::function<void(const std::string&)> onSend;
  std::function<std::string()> lastSent;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};

class ChatPanel {
 public:
  // The buttons and the entry submit through commands; lastSent gives what Up brings back.
  ChatPanel(ui::Commands commands, std::function<std::string()> lastSent);
  // Deletes its widgets unless their window already did: their events call back into the panel.
  ~ChatPanel();
  ChatPanel(const ChatPanel&) = delete;
  ChatPanel& operator=(const ChatPanel&) = delete;

  // The tab's page: the transcript above the buttons and the entry.
  QWidget* Page() const { return page_; }
  QTextBrowser* Transcript() const { return conv_; }
  // Enables "Перезапустить" exactly while a task is bound.
  void SetBoundTask(int64_t id);
  // Draws the transcript: only what was added, or all of it anew when added is null.
  void Show(const ui::RichText& whole, const ui::RichText* added);
  // The reply being written, below the transcript; hidden when empty.
  void ShowDraft(const std::string& text);
  void FocusEntry();

 private:
  void insert(const ui::RichText& text);

  QPointer<QWidget> page_;
  QTextBrowser* conv_;
  QLabel* draft_;
  Entry* input_;
  QPushButton* retryBtn_;
  ui::Commands commands_;
  int64_t boundTask_ = 0;
};

class StatePanel {
 public:
  StatePanel();
  ~StatePanel();
  StatePanel(const StatePanel&) = delete;
  StatePanel& operator=(const StatePanel&) = delete;
  QWidget* Widget() const;
  void SetText(const std::string& text);
  // Adds the line and a line feed.
  void Append(const std::string& line);

 private:
  QPointer<QPlainTextEdit> view_;
};

class TaskDetailPanel {
 public:
  TaskDetailPanel();
  ~TaskDetailPanel();
  TaskDetailPanel(const TaskDetailPanel&) = delete;
  TaskDetailPanel& operator=(const TaskDetailPanel&) = delete;
  QWidget* Widget() const { return box_; }
  void ShowTask(const storage::Task& task);
  void ShowEmpty();

 private:
  QPointer<QWidget> box_;
  QLabel* title_;
  QLabel* status_;
  QLabel* detail_;
};

}  // namespace corvantis::desktop
