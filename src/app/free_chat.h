#pragma once
// Free chat with the "chat" agent, for a desktop tab without a task.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "chat/records.h"
#include "opencode/runner.h"

namespace corvantis::app {

// One agent session per chat user, kept in memory.
class FreeChat {
 public:
  FreeChat(std::shared_ptr<opencode::OpenCodeRunner> runner, std::string worktree)
      : runner_(std::move(runner)), worktree_(std::move(worktree)) {}
  [[nodiscard]] base::Result<std::string> Chat(const base::ContextPtr& ctx, const chat::UserID& user,
                                               const std::string& text);
  std::string SessionOf(const chat::UserID& user) const;

 private:
  const std::shared_ptr<opencode::OpenCodeRunner> runner_;
  const std::string worktree_;
  mutable std::mutex mu_;
  std::map<chat::UserID, std::string> sessions_;
};

}  // namespace corvantis::app
