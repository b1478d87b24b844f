#pragma once
// How the worker tells a task's owner what happened to it.
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvantis::worker {

// Delivers a text to the chat user named by chatID; taskID is informational.
class Notifier {
 public:
  virtual ~Notifier() = default;
  [[nodiscard]] virtual base::Error Notify(const base::ContextPtr& ctx, int64_t taskID, const std::string& chatID,
                                           const std::string& text) = 0;
};

}  // namespace corvantis::worker
