/*
 * Keeps one activity record per task under a single mutex, from Start through Observe to Finish,
 * and hands out copies through Snap. WithLive carries a registry and task id down a context, where
 * LiveFrom finds them again.
 */
#include "opencode/live.h"

#include <any>

namespace corvantis::opencode {

void LiveRegistry::Start(int64_t taskID, const std::string& agent) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  // The values go by position and must follow the field order of LiveSession.
  sessions_[taskID] = LiveSession{agent, now, now, {}, 50};
}

void LiveRegistry::Observe(int64_t taskID, LiveStep step) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  auto it = sessions_.find(taskID);
  if (it == sessions_.end()) return;
  LiveSession& s = it->second;
  s.Last = now;
  s.Steps.push_back(std::move(step));
  if (s.MaxLen > 0 && s.Steps.size() > static_cast<size_t>(s.MaxLen)) {
    // With 51 steps and MaxLen 50 this drops one step, the oldest.
    s.Steps.erase(s.Steps.begin(), s.Steps.end() - s.MaxLen);
  }
}

void LiveRegistry::Finish(int64_t taskID) {
  std::lock_guard lk(mu_);
  sessions_.erase(taskID);
}

std::optional<LiveSnap> LiveRegistry::Snap(int64_t taskID) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(taskID);
  if (it == sessions_.end()) return std::nullopt;
  return LiveSnap{it->second.Agent, it->second.Last, it->second.Steps};
}

std::shared_ptr<LiveRegistry> NewLiveRegistry() { return std::make_shared<LiveRegistry>(); }

base::ContextPtr WithLive(const base::ContextPtr& parent, std::shared_ptr<LiveRegistry> registry, int64_t taskID) {
  return base::WithValue(parent, &LiveKey, LiveBinding{std::move(registry), taskID});
}

std::optional<LiveBinding> LiveFrom(const base::ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  const std::any* v = ctx->Value(&LiveKey);
  if (!v) return std::nullopt;
  // This form of any_cast gives nullptr for another type instead of throwing.
  const auto* b = std::any_cast<LiveBinding>(v);
  if (!b || !b->Registry) return std::nullopt;
  return *b;
}

}  // namespace corvantis::opencode
