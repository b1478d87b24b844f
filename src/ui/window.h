#pragma once
// The interfaces between the application and its desktop window: the window is a chat channel
// and an event view; it reads tasks through a Store. Nothing here touches a GUI toolkit, so the
// application builds and links without one and is handed a window by whoever has one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "chat/records.h"
#include "events/event.h"
#include "storage/models.h"

namespace corvantis::ui {

// Receives every event the controller takes off the two buses. Calls arrive on the buses'
// dispatching threads, never on the interface thread, and must return quickly.
class View {
 public:
  virtual ~View() = default;
  virtual void OnAgentActivity(events::AgentActivity ev) = 0;
  virtual void OnHistoryAppended(events::HistoryAppended ev) = 0;
  virtual void OnLog(events::LogLine ev) = 0;
  virtual void OnTaskCreated(events::TaskCreated ev) = 0;
  virtual void OnTaskDeleted(events::TaskDeleted ev) = 0;
  virtual void OnTaskStatusChanged(events::TaskStatusChanged ev) = 0;
  virtual void OnTaskUpdated(events::TaskUpdated ev) = 0;
  virtual void OnTraceAppended(events::TraceAppended ev) = 0;
};

// The desktop window as the application sees it.
class Window : public chat::Channel, public View {
 public:
  // The action run when the user quits from the window (or the process is told to stop).
  virtual void SetOnQuit(std::function<void()> fn) = 0;
};

// Read access the window needs.
class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual base::Result<std::vector<storage::HistoryMsg>> GetHistory(const base::ContextPtr& ctx,
                                                                                  int64_t taskID) = 0;
  [[nodiscard]] virtual base::Result<storage::Task> GetTask(const base::ContextPtr& ctx, int64_t taskID) = 0;
  [[nodiscard]] virtual base::Result<std::vector<storage::Trace>> GetTraces(const base::ContextPtr& ctx,
                                                                            int64_t taskID) = 0;
  [[nodiscard]] virtual base::Result<std::vector<storage::Task>> ListTasks(const base::ContextPtr& ctx) = 0;
  // Further lines the state panel shows for a task below its traces (figures of its runs, say).
  // Read off the interface thread with the task and its traces; none by default.
  [[nodiscard]] virtual std::vector<std::string> StateLines(const base::ContextPtr& /*ctx*/,
                                                            const storage::Task& /*task*/,
                                                            const std::vector<storage::Trace>& /*traces*/) {
    return {};
  }
};

// Makes the window (application id, store). Supplied by the entry point when the program is
// built with a window; must be called on the thread that will later call the window's Run.
using WindowFactory =
    std::function<base::Result<std::shared_ptr<Window>>(const std::string& appID, std::shared_ptr<Store> store)>;

}  // namespace corvantis::ui
