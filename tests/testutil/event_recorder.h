#pragma once
// A publisher that keeps every event it is given, for tests of the components that publish.
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "events/event.h"

namespace corvantis::testutil {

// One line per event, short enough to compare whole sequences in one assertion.
inline std::string DescribeEvent(const events::Event& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::TaskCreated>) {
          return "TaskCreated " + std::to_string(e.ID) + " " + e.ChatID + " " + e.Title;
        } else if constexpr (std::is_same_v<T, events::TaskUpdated>) {
          return "TaskUpdated " + std::to_string(e.ID);
        } else if constexpr (std::is_same_v<T, events::TaskDeleted>) {
          return "TaskDeleted " + std::to_string(e.ID);
        } else if constexpr (std::is_same_v<T, events::TaskStatusChanged>) {
          return "TaskStatusChanged " + std::to_string(e.ID) + " " + e.From + ">" + e.To;
        } else if constexpr (std::is_same_v<T, events::HistoryAppended>) {
          return "HistoryAppended " + std::to_string(e.TaskID) + " " + e.Role + ": " + e.Content;
        } else if constexpr (std::is_same_v<T, events::TraceAppended>) {
          return "TraceAppended " + std::to_string(e.TaskID) + " " + e.Agent + ":" + e.Status;
        } else if constexpr (std::is_same_v<T, events::AgentActivity>) {
          return "AgentActivity " + std::to_string(e.TaskID) + " " + e.Agent + " " + e.Stage;
        } else {
          return "LogLine " + e.Level + " " + e.Text;
        }
      },
      ev);
}

class EventRecorder : public events::Publisher {
 public:
  void Publish(events::Event ev) override {
    if (onPublish) onPublish(ev);
    std::lock_guard lk(mu_);
    events_.push_back(std::move(ev));
  }

  std::vector<events::Event> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Every event of type T, in order.
  template <class T>
  std::vector<T> Of() const {
    std::vector<T> out;
    for (const auto& ev : All()) {
      if (auto* e = std::get_if<T>(&ev)) out.push_back(*e);
    }
    return out;
  }
  // DescribeEvent of every event, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& ev : All()) out.push_back(DescribeEvent(ev));
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

  // Called on the publishing thread before the event is kept; set before any publishing.
  std::function<void(const events::Event&)> onPublish;

 private:
  mutable std::mutex mu_;
  std::vector<events::Event> events_;
};

}  // namespace corvantis::testutil
