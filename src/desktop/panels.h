#pragma once
// The small panels the window is built from: a chat tab's transcript and composer, the agent
// state, and the selected task's details. Every call runs on the interface thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBrowser>

#include "storage/models.h"
#include "ui/commands.h"
#include "ui/rich_text.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace corvantis::desktop {

// Both growing texts keep at most this many bytes, dropping their oldest text.
inline constexpr std::size_t kTextCap = 200000;

class ChatPanel {
 public:
  ChatPanel();
  // The panels delete their widgets unless their window already did: the widgets' events call
  // back into the panel.
  ~ChatPanel();
  ChatPanel(const ChatPanel&) = delete;
  ChatPanel& operator=(const ChatPanel&) = delete;

  QWidget* Transcript() const;  // the transcript; it scrolls by itself
  QWidget* Composer() const;    // the buttons and the entry

  // The buttons and the entry's Enter submit through c.
  void SetCommands(ui::Commands c);
  // Enables "Перезапустить" exactly while a task is bound.
  void SetBoundTask(int64_t id);
  int64_t BoundTask() const { return boundTask_; }

  void SetTranscript(ui::RichText text);
  // Adds the text and an empty line, within the cap.
  void Append(const ui::RichText& text);
  void Clear();

  // The transcript as text, without formatting marks removed: what was appended.
  std::string Text() const { return text_.Plain(); }
  // What the transcript shows (formatting applied).
  std::string ShownText() const;
  QTextBrowser* TranscriptView() const { return conv_; }
  QLineEdit* Input() const { return input_; }
  QPushButton* RetryButton() const { return retryBtn_; }
  QPushButton* Button(const std::string& caption) const;

 private:
  void retryTask();
  void submit(const std::string& text);
  void render();
  void insert(const ui::RichText& text);
  void scrollToEnd();

  ui::RichText text_;
  QPointer<QTextBrowser> conv_;
  QLineEdit* input_;
  QPushButton* retryBtn_;
  QPointer<QWidget> composer_;
  ui::Commands commands_;
  bool hasCommands_ = false;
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
  // Adds the text and a line feed, within the cap.
  void Append(const std::string& text);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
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
  std::string Title() const;
  std::string Status() const;
  std::string Detail() const;

 private:
  QPointer<QWidget> box_;
  QLabel* title_;
  QLabel* status_;
  QLabel* detail_;
};

}  // namespace corvantis::desktop
