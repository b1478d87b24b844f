#pragma once
// The application's part of the message path: the service commands and the free chat it
// registers there, ahead of and after the task dialogue.
#include <functional>
#include <memory>
#include <string>

#include "app/free_chat.h"
#include "app/replies.h"
#include "app/status_command.h"
#include "app/update_commands.h"
#include "chat/records.h"
#include "core/core.h"
#include "core/dispatch.h"

namespace corvantis::app {

struct MessageParts {
  std::shared_ptr<core::Core> Dialogue;
  std::shared_ptr<Replies> Out;  // how answers leave
  std::shared_ptr<StatusCommand> Status;
  std::shared_ptr<UpdateCommands> Updates;
  std::shared_ptr<FreeChat> Chat;  // none: a desktop tab without a task is told there is none
  // After each message: it may have approved a task, and the worker should look at once.
  std::function<void()> Handled;
};

class Messages {
 public:
  explicit Messages(MessageParts parts);
  // The router's handler: every message of every channel takes this one path.
  void Handle(const chat::Incoming& in) const;

 private:
  void freeChatReply(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text) const;

  const MessageParts parts_;
  core::Dispatcher dispatch_;
};

std::string HelpText();

}  // namespace corvantis::app
