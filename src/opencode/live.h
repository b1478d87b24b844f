#pragma once
// In-memory record, per task, of the agent currently working on it: which agent, when it last
// did something and its most recent steps. Read by the status answer; nothing is stored.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace corvantis::opencode {

using LiveTime = std::chrono::system_clock::time_point;

struct LiveStep {
  std::string Type;
  std::string Text;
  LiveTime At;
};

struct LiveSession {
  std::string Agent;
  LiveTime Start;
  LiveTime Last;
  std::vector<LiveStep> Steps;  // oldest first
  int MaxLen = 50;              // most steps kept; 0 or less keeps all
};

// A copy for readers, independent of later changes.
struct LiveSnap {
  std::string Agent;
  LiveTime Last;
  std::vector<LiveStep> Steps;
};

class LiveRegistry {
 public:
  // Starts a fresh record for the task, replacing any earlier one.
  void Start(int64_t taskID, const std::string& agent);
  // Appends a step to the task's record; ignored when the task has none.
  void Observe(int64_t taskID, LiveStep step);
  void Finish(int64_t taskID);
  // The task's snapshot, or nothing when no agent is working on it.
  std::optional<LiveSnap> Snap(int64_t taskID) const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, LiveSession> sessions_;
};

std::shared_ptr<LiveRegistry> NewLiveRegistry();

// Context binding: where code running an agent for a task reports its activity.
struct LiveKeyType {};
inline const LiveKeyType LiveKey{};

struct LiveBinding {
  std::shared_ptr<LiveRegistry> Registry;
  int64_t TaskID = 0;
};

base::ContextPtr WithLive(const base::ContextPtr& parent, std::shared_ptr<LiveRegistry> registry, int64_t taskID);
// The binding attached to ctx or an ancestor; nothing when absent or without a registry.
std::optional<LiveBinding> LiveFrom(const base::ContextPtr& ctx);

}  // namespace corvantis::opencode
