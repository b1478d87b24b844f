#pragma once
// What the dialogue core asks of the outside: a decider that reads the dialogue and proposes
// the next step, and an optional live view of the agent working on a running task.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"

namespace corvantis::core {

// One dialogue entry handed to the decider.
struct Message {
  std::string Role;  // the stored role; "user" for everything the core records
  std::string Content;
};

struct Decision {
  std::string Phase;  // "ask", "propose", "ready" or "abort"
  // The task copy with the decider's changes applied; fields it did not touch keep the task's values.
  storage::Task Draft;
  std::vector<std::string> Questions;
  std::string ChatReply;  // the decider's message to the user, possibly empty
};

class Decider {
 public:
  virtual ~Decider() = default;
  // history is the task's whole stored dialogue, oldest first; task is a copy of its current
  // state. force asks for a draft now instead of more questions. Must not write the store.
  [[nodiscard]] virtual base::Result<Decision> Decide(const base::ContextPtr& ctx,
                                                      const std::vector<Message>& history,
                                                      storage::Task task, bool force) = 0;
};

class LiveProber {
 public:
  virtual ~LiveProber() = default;
  // A short multi-line description of the agent working on the task, and whether there is one.
  virtual std::pair<std::string, bool> Probe(int64_t taskID) = 0;
};

// The pull requests of a task that ended "success", opened or updated once more on request.
class PullRequester {
 public:
  virtual ~PullRequester() = default;
  // The owner's text: one line per repository with its request's address or why there is none.
  virtual std::string Refresh(const base::ContextPtr& ctx, const storage::Task& task) = 0;
};

}  // namespace corvantis::core
