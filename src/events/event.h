#pragma once
// Domain event records and the log line record. The variant is the closed set: only these
// eight types can be published, and a hub keys its handlers by the alternative's type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/status.h"

namespace corvantis::events {

// A task was created for a chat user.
struct TaskCreated {
  int64_t ID = 0;
  std::string ChatID;
  std::string Title;
};

// A task's stored fields changed.
struct TaskUpdated {
  int64_t ID = 0;
};

// A task was deleted.
struct TaskDeleted {
  int64_t ID = 0;
};

// A task's status was stored as To; From is what it had before (the two may be equal).
struct TaskStatusChanged {
  int64_t ID = 0;
  model::Status From;
  model::Status To;
};

// A dialogue history entry was added to a task.
struct HistoryAppended {
  int64_t TaskID = 0;
  std::string Role;
  std::string Content;
};

// An agent trace of a task was stored.
struct TraceAppended {
  int64_t TaskID = 0;
  std::string Agent;
  model::TraceStatus Status;
};

// An agent began a stage of work on a task.
struct AgentActivity {
  int64_t TaskID = 0;
  std::string Agent;
  std::string Stage;
};

// One captured log line with its inferred level: "debug", "warning", "error" or "info".
struct LogLine {
  std::string Level;
  std::string Text;
};

using Event = std::variant<TaskCreated, TaskUpdated, TaskDeleted, TaskStatusChanged, HistoryAppended,
                           TraceAppended, AgentActivity, LogLine>;

namespace detail {
template <class T, class V>
struct IndexIn;
template <class T, class... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool matches[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (matches[i]) return i;
    }
    return sizeof...(Ts);
  }();
};
}  // namespace detail

// Position of record type T in Event (used as the handler key).
template <class T>
inline constexpr std::size_t EventIndex = detail::IndexIn<T, Event>::value;

inline constexpr std::size_t EventKinds = std::variant_size_v<Event>;

// Satisfied by exactly the eight record types.
template <class T>
concept EventRecord = EventIndex<T> < EventKinds;

// Anything that accepts events. The domain bus is the one implementation in the system.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Publish(Event ev) = 0;
};

}  // namespace corvantis::events
