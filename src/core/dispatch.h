#pragma once
// The one path of an incoming chat message, whatever channel it came from: the service commands
// the application registers come first, then the user's task dialogue, and last what the
// application does for a user who has no active task (the desktop's free chat). A chat may have
// several tasks at once: those handed to the worker run on while the next one is talked over,
// and its messages go to the task in dialogue.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "core/core.h"

namespace corvantis::core {

inline constexpr const char* kNoActiveTaskReply = "Нет активной задачи. /start — создать новую.";

class Dispatcher {
 public:
  // How every reply leaves; the dispatcher and the handlers answer through it.
  using Send = std::function<void(const base::ContextPtr&, const std::string& user, const std::string& text)>;
  // Gets the trimmed text; answers through its own means (usually the same Send).
  using Handler = std::function<void(const base::ContextPtr&, const std::string& user, const std::string& text)>;
  enum class Args {
    Any,   // the word alone decides
    None,  // only without an argument (with one, the text goes to the dialogue)
  };

  explicit Dispatcher(Send send);

  // Registration happens before the first Handle; Handle itself only reads.
  // A service command: answered in every state, a running task's included.
  void OnCommand(std::string word, Args args, Handler h);
  // For a user without an active task whose text the dialogue does not take. Without one the
  // user is told there is no active task.
  void OnNoTask(Handler h);

  // Handles one message of user. dialogue may be null: then only the service commands and the
  // no-task handler answer. The application passes a context that is never cancelled, so a
  // turn that has begun runs to its end even while the program stops.
  void Handle(const base::ContextPtr& ctx, const Core* dialogue, const std::string& user,
              std::string_view text) const;

 private:
  struct Service {
    Args args;
    Handler handle;
  };
  void withTask(const base::ContextPtr& ctx, const Core& dialogue, const std::string& user, const std::string& text,
                const Command& cmd, const storage::Task& task) const;
  void withoutTask(const base::ContextPtr& ctx, const Core& dialogue, const std::string& user,
                   const std::string& text) const;
  // A new task of user, then its dialogue's "/start".
  void startTask(const base::ContextPtr& ctx, const Core& dialogue, const std::string& user) const;
  void noTask(const base::ContextPtr& ctx, const std::string& user, const std::string& text) const;

  Send send_;
  std::map<std::string, Service, std::less<>> services_;
  Handler noTask_;
};

}  // namespace corvantis::core
