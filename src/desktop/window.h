#pragma once
// The desktop window: a chat channel (one address per tab) and a view of the domain and log
// events. What it shows is decided by its model (ui::WindowModel); the window draws it and
// forwards the user's input. All widget work happens on the interface thread; the channel and
// view operations may be called from any thread and only hand their work over, and the store is
// read on a thread of its own.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QPointer>

#include "ui/draft_batch.h"
#include "ui/log_batch.h"
#include "ui/store_loader.h"
#include "ui/submit_queue.h"
#include "ui/window.h"
#include "ui/window_model.h"

class QLineEdit;
class QObject;
class QSplitter;
class QSystemTrayIcon;
class QTabWidget;
class QWidget;

namespace corvantis::desktop {

class ChatPanel;
class LogPanel;
class StatePanel;
class TaskDetailPanel;
class TaskListPanel;
class Frame;

struct Options {
  // Whether the desktop has a system tray; empty asks Qt.
  std::function<bool()> trayAvailable;
};

class Window final : public ui::Window, private ui::Canvas, public std::enable_shared_from_this<Window> {
 public:
  ~Window() override;

  // chat::Channel
  base::Error Ask(const base::ContextPtr& ctx, const chat::Address& addr, const chat::Message& msg) override;
  base::Error Close() override;
  void OnMessage(chat::Handler handler) override;
  base::Error Run(const base::ContextPtr& ctx) override;
  base::Error Send(const base::ContextPtr& ctx, const chat::Address& addr, const chat::Message& msg) override;
  void Draft(const chat::Address& addr, const std::string& soFar) override;

  // ui::View
  void OnAgentActivity(events::AgentActivity ev) override;
  void OnHistoryAppended(events::HistoryAppended ev) override;
  void OnLog(events::LogLine ev) override;
  void OnTaskCreated(events::TaskCreated ev) override;
  void OnTaskDeleted(events::TaskDeleted ev) override;
  void OnTaskStatusChanged(events::TaskStatusChanged ev) override;
  void OnTaskUpdated(events::TaskUpdated ev) override;
  void OnTraceAppended(events::TraceAppended ev) override;

  void SetOnQuit(std::function<void()> fn) override;

 private:
  friend base::Result<std::shared_ptr<Window>> New(const std::string& appID, std::shared_ptr<ui::Store> store,
                                                   Options opts);
  Window(std::string appID, std::shared_ptr<ui::Store> store, Options opts);

  // ui::Canvas
  void AddTab(const chat::Address& addr, const std::string& caption, int64_t boundTask) override;
  void RemoveTab(const chat::Address& addr) override;
  void SetTab(const chat::Address& addr, const std::string& caption, int64_t boundTask) override;
  void ShowTab(const chat::Address& addr) override;
  void Transcript(const chat::Address& addr, const ui::RichText& whole, const ui::RichText* added) override;
  void ShowDraft(const chat::Address& addr, const std::string& text) override;
  void SetTasks(const std::vector<storage::Task>& tasks, int64_t selected) override;
  void SelectTask(int64_t id) override;
  void ShowDetail(const storage::Task* task) override;
  void SetState(const std::string& text) override;
  void AppendState(const std::string& line) override;
  void Notify(const std::string& title, const std::string& text) override;

  // Runs fn on the interface thread, later; dropped when the window is gone by then.
  void post(std::function<void()> fn);

  void build();
  void restoreLayout();
  void saveLayout();
  void submit(const chat::Address& addr, const std::string& text);
  int tabIndex(const chat::Address& addr) const;
  chat::Address currentAddress() const;
  void openFind();
  void find(bool backward);
  void closeFind();
  void frameClosed();
  void restore();
  void quit();

  std::string appID_;
  std::shared_ptr<ui::Store> store_;
  Options opts_;

  std::mutex mu_;  // guards handler_ and onQuit_, which are set from other threads
  chat::Handler handler_;
  std::function<void()> onQuit_;

  // Interface thread only.
  QObject* guard_ = nullptr;  // receives the handed-over work; deleted with the window
  desktop::Frame* win_ = nullptr;
  QSplitter* hsplit_ = nullptr;
  QSplitter* vsplit_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QWidget* findBar_ = nullptr;
  QLineEdit* findText_ = nullptr;
  QPointer<QWidget> findIn_;  // the text the find bar searches; gone with its tab
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<TaskListPanel> taskList_;
  std::unique_ptr<TaskDetailPanel> detail_;
  std::unique_ptr<StatePanel> state_;
  std::unique_ptr<LogPanel> logs_;
  std::map<chat::Address, std::unique_ptr<ChatPanel>> panels_;
  bool trayAvailable_ = false;

  std::unique_ptr<ui::WindowModel> model_;
  ui::LogBatch logBatch_{ui::LogBuffer::kPanelBudget};
  ui::DraftBatch drafts_;
  ui::SubmitQueue outbox_;
  // Last: its thread goes first, before what its answers would reach.
  std::unique_ptr<ui::StoreLoader> loader_;
};

// Makes the window (and, on first use, the application object) on the calling thread, which
// must be the thread that later calls Run. Fails with a text naming -noui where no display
// can be opened.
[[nodiscard]] base::Result<std::shared_ptr<Window>> New(const std::string& appID, std::shared_ptr<ui::Store> store,
                                                        Options opts = {});

// The factory the entry point hands to the application.
ui::WindowFactory Factory();

}  // namespace corvantis::desktop
