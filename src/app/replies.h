#pragma once
// How the application's own texts (command answers, notices) reach a chat.
#include <atomic>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "chat/records.h"
#include "chat/router.h"

namespace corvantis::app {

// Sends through the router, a failure only logged. The router is set once at assembly and
// outlives every sender: whoever owns both stops the senders first.
class Replies {
 public:
  void Bind(chat::Router* router) { router_.store(router); }
  // Where handlers run: the router's context (it ends at a stop), or the background without one.
  base::ContextPtr Context() const {
    chat::Router* r = router_.load();
    return r ? r->Context() : base::Background();
  }
  void Send(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text) const {
    chat::Router* r = router_.load();
    if (!r) return;
    if (auto err = r->Send(ctx, user, chat::Message{text, {}, {}})) base::Log("app: send to {}: {}", user, err);
  }

 private:
  std::atomic<chat::Router*> router_{nullptr};
};

}  // namespace corvantis::app
