#pragma once
// The desktop window: a chat channel (one address per tab) and a view of the domain and log
// events. All widget work happens on the interface thread; the channel and view operations
// may be called from any thread and only hand their work over.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ui/log_batch.h"
#include "ui/rich_text.h"
#include "ui/session.h"
#include "ui/submit_queue.h"
#include "ui/window.h"

class QObject;
class QPushButton;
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
  // Where to write the task list whenever it changes (for end-to-end checks); empty: nowhere.
  std::string probePath;
};

class Window final : public ui::Window, public std::enable_shared_from_this<Window> {
 public:
  ~Window() override;

  // chat::Channel
  base::Error Ask(const base::ContextPtr& ctx, const chat::Address& addr, const chat::Message& msg) override;
  base::Error Close() override;
  void OnMessage(chat::Handler handler) override;
  base::Error Run(const base::ContextPtr& ctx) override;
  base::Error Send(const base::ContextPtr& ctx, const chat::Address& addr, const chat::Message& msg) override;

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

  // What the window holds, for checks on the interface thread.
  QWidget* Frame() const;
  QTabWidget* ChatTabs() const { return tabs_; }
  QTabWidget* BottomTabs() const { return bottom_; }
  TaskListPanel& TaskList() const { return *taskList_; }
  TaskDetailPanel& Detail() const { return *detail_; }
  StatePanel& State() const { return *state_; }
  LogPanel& Logs() const { return *logs_; }
  QPushButton* NewChatButton() const { return newChat_; }
  QPushButton* QuitButton() const { return quitBtn_; }
  QSystemTrayIcon* Tray() const { return tray_; }
  // The chat panel and session of a tab address; null when there is none.
  ChatPanel* Panel(const chat::Address& addr) const;
  const ui::Session* SessionOf(const chat::Address& addr) const;
  // The address of the chat tab at index i.
  chat::Address TabAddress(int i) const;
  // The left/right split as a fraction of the width.
  double SplitOffset() const;
  void SetSplitOffset(double offset);
  int64_t Selected() const { return selected_; }
  void SelectTask(int64_t id) { selectTask(id); }
  void OpenTaskTab(int64_t id) { openTaskTab(id); }
  void AddFreeTab() { addFreeTab(); }
  // Brings a hidden or minimised window back (tray click, "Открыть").
  void Restore();
  // Messages typed and not yet taken by the router.
  std::size_t Outgoing() const { return outbox_.Waiting(); }
  // Log lines received and not yet handed to the interface thread.
  std::size_t PendingLogLines() { return logBatch_.Size(); }

 private:
  friend base::Result<std::shared_ptr<Window>> New(const std::string& appID, std::shared_ptr<ui::Store> store,
                                                   Options opts);
  Window(std::string appID, std::shared_ptr<ui::Store> store, Options opts);

  // Runs fn on the interface thread, later; dropped when the window is gone by then.
  void post(std::function<void()> fn);

  void build();
  void addFreeTab();
  void addTab(const ui::Session& s);
  void submitText(const ui::Session& s, const std::string& text);
  void openTaskTab(int64_t id);
  int tabForAddress(const chat::Address& addr) const;
  ui::RichText renderHistory(const base::ContextPtr& ctx, int64_t id);
  void saveLayout();
  void selectTask(int64_t id);
  void refreshState(const base::ContextPtr& ctx, int64_t id);
  void refreshList();
  void bindTaskSession(const chat::UserID& user, int64_t id);
  void deliver(const chat::Address& addr, const std::string& prefix, const chat::Message& msg);
  void onTabSelected(int index);
  void frameClosed();
  void quit();
  void writeProbe();

  std::string appID_;
  std::shared_ptr<ui::Store> store_;
  Options opts_;
  base::ContextPtr bg_;

  std::mutex mu_;  // guards handler_ and onQuit_, which are set from other threads
  chat::Handler handler_;
  std::function<void()> onQuit_;

  // Interface thread only.
  QObject* guard_ = nullptr;  // receives the handed-over work; deleted with the window
  desktop::Frame* win_ = nullptr;
  QSplitter* hsplit_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTabWidget* bottom_ = nullptr;
  QPushButton* newChat_ = nullptr;
  QPushButton* quitBtn_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<TaskListPanel> taskList_;
  std::unique_ptr<TaskDetailPanel> detail_;
  std::unique_ptr<StatePanel> state_;
  std::unique_ptr<LogPanel> logs_;
  std::map<chat::Address, ui::Session> sessions_;
  std::map<chat::Address, std::unique_ptr<ChatPanel>> panels_;
  std::map<QWidget*, chat::Address> tabSession_;
  // The tab each desktop user last wrote from: replies reach it through Send.
  std::map<chat::UserID, chat::Address> lastTab_;
  int nextSess_ = 0;
  int64_t selected_ = 0;
  bool trayAvailable_ = false;

  ui::LogBatch logBatch_{ui::LogBuffer::kPanelBudget};
  ui::SubmitQueue outbox_;
};

// Makes the window (and, on first use, the application object) on the calling thread, which
// must be the thread that later calls Run. Fails with a text naming -noui where no display
// can be opened.
[[nodiscard]] base::Result<std::shared_ptr<Window>> New(const std::string& appID, std::shared_ptr<ui::Store> store,
                                                        Options opts = {});

// The factory the entry point hands to the application. The probe path comes from the
// environment variable CORVANTIS_UI_PROBE.
ui::WindowFactory Factory();

}  // namespace corvantis::desktop
