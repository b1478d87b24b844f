/*
 * Passes a user's text to the "chat" agent and stores the session ID it returns, so that the
 * user's next message continues the same session.
 */
#include "app/free_chat.h"

namespace corvantis::app {

base::Result<std::string> FreeChat::Chat(const base::ContextPtr& ctx, const chat::UserID& user,
                                         const std::string& text) {
  std::string session = SessionOf(user);
  auto res = runner_->Run(ctx, text, worktree_, "chat", session);
  if (!res) return base::Fail(res.error());
  {
    // A failed run has already returned, so the user's earlier session stays.
    std::lock_guard lk(mu_);
    sessions_[user] = res->SessionID;
  }
  return res->Stdout;
}

std::string FreeChat::SessionOf(const chat::UserID& user) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(user);
  return it == sessions_.end() ? std::string() : it->second;
}

}  // namespace corvantis::app
