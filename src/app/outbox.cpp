/*
 * Delivers the stored outbox page by page on the thread that calls Run, while Wake only sets a
 * flag and notifies. Each pass walks the ids upward from zero, so a message not marked sent is met
 * again on the next pass. A failed delivery ends the pass, which keeps later messages behind it.
 */
#include "app/outbox.h"

#include "base/log.h"

namespace corvantis::app {

OutboxPump::OutboxPump(std::shared_ptr<storage::Storage> store, Accepts accepts, Deliver deliver)
    : store_(std::move(store)), accepts_(std::move(accepts)), deliver_(std::move(deliver)) {}

void OutboxPump::Wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

void OutboxPump::Run(const base::ContextPtr& ctx, Gate gate) {
  // Without this the end of ctx would go unnoticed until the wait below times out. RemoveOnDone
  // waits for a callback still running, so none touches this object after Run returns.
  uint64_t reg = ctx->OnDone([this] { Wake(); });
  while (!ctx->Done()) {
    {
      std::lock_guard lk(mu_);
      // Cleared before the pass, not after it: a Wake during the pass then stays set and cuts the
      // next wait short.
      woken_ = false;
    }
    // A round that sent everything looks again at once when woken; one that failed waits.
    bool ok = round(ctx, gate);
    std::unique_lock lk(mu_);
    if (ok) {
      cv_.wait_for(lk, kNet, [&] { return woken_ || ctx->Done(); });
    } else {
      // Ignoring woken_ spaces the retries: with five seconds between passes, the fifth refusal
      // comes some 20 seconds after the first, however often Wake is called.
      cv_.wait_for(lk, kNet, [&] { return ctx->Done(); });
    }
  }
  if (reg) ctx->RemoveOnDone(reg);
}

bool OutboxPump::round(const base::ContextPtr& ctx, const Gate& gate) {
  for (int64_t after = 0;;) {
    auto pending = store_->PendingOutbox(ctx, after, kPage);
    if (!pending) {
      if (!ctx->Done()) base::Log("app: outbox: {}", pending.error());
      return false;
    }
    for (const auto& m : *pending) {
      if (ctx->Done()) return true;
      // Advances past messages that are not accepted too; otherwise a full page of them would be
      // fetched again without end.
      after = m.ID;
      if (!accepts_(m)) continue;
      if (gate && gate()) return false;
      if (!send(m, ctx)) return false;
    }
    if (pending->size() < static_cast<size_t>(kPage)) return true;
  }
}

bool OutboxPump::send(const storage::OutboxMsg& m, const base::ContextPtr& ctx) {
  if (auto err = deliver_(ctx, m)) {
    // A new id starts at zero, so refusals 1 to 4 return false; the fifth falls through and is
    // marked like a delivered message, which lets the pass go on.
    if (++failures_[m.ID] < kMaxTries) {
      base::Log("app: outbox: message {} of task {}: {}", m.ID, m.TaskID, err);
      return false;
    }
    base::Log("app: outbox: message {} of task {} given up after {} tries: {}", m.ID, m.TaskID, kMaxTries, err);
  }
  failures_.erase(m.ID);
  // Marked with a context of its own: the message went out, whatever ended meanwhile.
  if (auto marked = store_->MarkOutboxSent(base::Background(), m.ID); !marked) {
    base::Log("app: outbox: {}", marked.error());
    return false;
  }
  return true;
}

}  // namespace corvantis::app
