#pragma once
// What the desktop window shows and how it answers the user, without a toolkit: the chat tabs
// and the task each is bound to, where a reply goes, the transcripts with their times, unread
// counts, the selected task with its details and state lines, and when to notify. The window
// forwards the user's input and the events here and draws what the model tells its Canvas.
// Everything runs on the interface thread; reads of the store are asked of a Loads and come
// back through ListLoaded and TaskLoaded.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "chat/records.h"
#include "events/event.h"
#include "storage/models.h"
#include "ui/rich_text.h"
#include "ui/session.h"

namespace corvantis::ui {

// Both growing texts (a transcript, the state) keep at most this many bytes.
inline constexpr std::size_t kTextCap = 200000;

// A task as read from the store for the window.
struct TaskView {
  int64_t ID = 0;
  bool Found = false;  // false: it could not be read (gone, or the store failed)
  storage::Task Task;
  std::vector<storage::Trace> Traces;
  bool TracesRead = false;
  std::optional<std::vector<storage::HistoryMsg>> History;  // only when asked for
  std::vector<std::string> Extra;  // further state lines the store adds (see Store::StateLines)
};

// Reads the model asks for. Answers come later, on the interface thread; several asks for the
// same thing may be answered once.
class Loads {
 public:
  virtual ~Loads() = default;
  virtual void LoadList() = 0;
  virtual void LoadTask(int64_t id, bool withHistory) = 0;
};

// What the window draws. Called by the model only.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // A tab at the end of the row; it is not made current.
  virtual void AddTab(const chat::Address& addr, const std::string& caption, int64_t boundTask) = 0;
  virtual void RemoveTab(const chat::Address& addr) = 0;
  virtual void SetTab(const chat::Address& addr, const std::string& caption, int64_t boundTask) = 0;
  // Makes the tab current (the window then reports it through ActivateTab).
  virtual void ShowTab(const chat::Address& addr) = 0;
  // The reply being written in the tab, below its transcript; empty text: none.
  virtual void ShowDraft(const chat::Address& addr, const std::string& text) = 0;
  // The tab's whole transcript; added is what was appended to it, or null when it must be drawn anew.
  virtual void Transcript(const chat::Address& addr, const RichText& whole, const RichText* added) = 0;
  virtual void SetTasks(const std::vector<storage::Task>& tasks, int64_t selected) = 0;
  // Marks the task's row (none for 0 or a task not listed) without reporting a pick.
  virtual void SelectTask(int64_t id) = 0;
  // Null: no task shown.
  virtual void ShowDetail(const storage::Task* task) = 0;
  // The state panel's whole text, or a line appended to it.
  virtual void SetState(const std::string& text) = 0;
  virtual void AppendState(const std::string& line) = 0;
  // A message outside the window (the tray) for a user who is not looking at it.
  virtual void Notify(const std::string& title, const std::string& text) = 0;
};

// The marks a transcript entry starts with; plain words where emoji cannot be drawn.
struct Marks {
  std::string User = "👤 ";
  std::string Bot = "🤖 ";
  std::string Ask = "❓ ";
};
Marks PlainMarks();

// "HH:MM" in local time.
std::string ClockText(std::time_t t);

class WindowModel {
 public:
  struct Tab {
    Session S;
    RichText Text;
    int Unread = 0;
    std::string LastSent;
    bool Drafting = false;  // a reply being written shows below the transcript
  };

  WindowModel(Canvas& canvas, Loads& loads, std::function<std::time_t()> now = nullptr);

  void SetMarks(Marks m) { marks_ = std::move(m); }

  // Start: asks for the list and opens a free chat, then the task tabs of the last run.
  void Start(const std::vector<int64_t>& taskTabs = {});

  // The user's input.
  void NewChat();
  void CloseTab(const chat::Address& addr);
  void ActivateTab(const chat::Address& addr);
  // A click on a task in the list, also on the one already selected.
  void PickTask(int64_t id);
  // What the user typed or a button sent in a tab. The session to hand it to the router as,
  // or nothing for blank text or an unknown tab.
  std::optional<Session> Submit(const chat::Address& addr, const std::string& text);
  // Whether the window is the one the user looks at.
  void SetActive(bool active);

  // The channel: a reply or a question for a tab.
  void Deliver(const chat::Address& addr, const chat::Message& msg, bool question);
  // The channel: the reply to a tab as it is being written (empty when it is over).
  void Draft(const chat::Address& addr, const std::string& soFar);
  // The most of a reply being written that is shown: its end.
  static constexpr size_t kDraftShown = 600;

  // Events.
  void TaskCreated(const events::TaskCreated& ev);
  void TaskUpdated(const events::TaskUpdated& ev);
  void TaskDeleted(const events::TaskDeleted& ev);
  void TaskStatusChanged(const events::TaskStatusChanged& ev);
  void HistoryAppended(const events::HistoryAppended& ev);
  void TraceAppended(const events::TraceAppended& ev);
  void AgentActivity(const events::AgentActivity& ev);

  // Answers of the loads.
  void ListLoaded(const base::Result<std::vector<storage::Task>>& tasks);
  void TaskLoaded(const TaskView& view);

  // What the model holds.
  const std::vector<Tab>& Tabs() const { return tabs_; }
  const Tab* Find(const chat::Address& addr) const;
  const chat::Address& Current() const { return current_; }
  int64_t Selected() const { return selected_; }
  // The tasks bound to open tabs, in tab order: what the next start opens again.
  std::vector<int64_t> TaskTabs() const;
  // The caption a tab shows: its title, with the unread count in front while there is one.
  static std::string Caption(const Tab& t);

 private:
  Tab* find(const chat::Address& addr);
  Tab& addTab(Session s);
  void append(Tab& t, const RichText& entry);
  void setCaption(const Tab& t);
  void select(int64_t id);
  void stateLine(int64_t task, const std::string& line);
  std::string stateFor(const TaskView& v) const;
  RichText entry(const std::string& mark, const std::string& text, bool markdown, std::time_t at) const;
  RichText renderHistory(const TaskView& v) const;
  chat::Address resolve(const chat::Address& addr) const;

  Canvas& canvas_;
  Loads& loads_;
  std::function<std::time_t()> now_;
  Marks marks_;

  std::vector<Tab> tabs_;
  chat::Address current_;
  int nextSess_ = 0;
  bool active_ = true;
  // The tab each user last wrote from: the router's replies reach it.
  std::map<chat::UserID, chat::Address> lastTab_;
  // A tab whose "/start" opened a new tab: replies meant for it go there instead.
  std::map<chat::Address, chat::Address> forward_;
  // Tasks asked for with their history to be shown in a tab; true: make it current.
  std::map<int64_t, bool> opening_;

  int64_t selected_ = 0;
  std::vector<storage::Task> tasks_;
  std::optional<TaskView> shown_;  // the selected task as last read
  std::string state_;
  // Status, trace and activity lines of every task since the start, newest last, bounded.
  std::deque<std::pair<int64_t, std::string>> live_;
};

}  // namespace corvantis::ui
