/*
 * Carries a task's scope in a run's context and passes its stop requests to the stopper set last.
 */
#include "opencode/scope.h"

#include <any>

namespace corvantis::opencode {

namespace {

struct scopeKeyType {};
// Only its address matters, as the context key.
const scopeKeyType scopeKey{};

}  // namespace

void TaskScope::SetStopper(Stopper stop) {
  std::lock_guard lk(mu_);
  stop_ = std::move(stop);
}

void TaskScope::StopWriters() { stop(CheckoutAccess::Write); }

void TaskScope::StopAll() { stop(std::nullopt); }

void TaskScope::stop(std::optional<CheckoutAccess> which) {
  Stopper s;
  {
    std::lock_guard lk(mu_);
    // Copied so the call below runs without the lock and a stopper may itself call SetStopper;
    // before one is set, stopping does nothing.
    s = stop_;
  }
  if (s) s(taskID_, which);
}

base::ContextPtr WithTaskScope(const base::ContextPtr& parent, std::shared_ptr<TaskScope> scope,
                               CheckoutAccess access) {
  return base::WithValue(parent, &scopeKey, ScopeBinding{std::move(scope), access});
}

std::optional<ScopeBinding> TaskScopeFrom(const base::ContextPtr& ctx) {
  const std::any* v = ctx ? ctx->Value(&scopeKey) : nullptr;
  const auto* b = v ? std::any_cast<ScopeBinding>(v) : nullptr;
  // A binding with a null scope counts as none, so callers may dereference Scope unchecked.
  if (!b || !b->Scope) return std::nullopt;
  return *b;
}

}  // namespace corvantis::opencode
