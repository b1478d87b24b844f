/*
 * Lets a test play both ends of a chat channel with no network. Outgoing messages land in one
 * list, whichever call sent them, and a test's text goes straight to the handler set by OnMessage,
 * on the calling thread. One mutex guards the handler, the list and the preset result.
 */
#pragma once
// An in-memory chat channel: records deliveries and injects user messages.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/records.h"
#include "testutil/wait.h"

namespace corvantis::chat::testing {

class FakeChannel : public Channel, public std::enable_shared_from_this<FakeChannel> {
 public:
  struct Delivery {
    std::string op;  // "Send" or "Ask"
    Address addr;
    Message msg;
  };

  base::Error Ask(const base::ContextPtr&, const Address& addr, const Message& msg) override {
    return record("Ask", addr, msg);
  }
  base::Error Send(const base::ContextPtr&, const Address& addr, const Message& msg) override {
    return record("Send", addr, msg);
  }
  base::Error Close() override { return {}; }
  base::Error Run(const base::ContextPtr&) override { return {}; }
  void OnMessage(Handler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // Hands a user message to the attached handler, as a channel's receiving thread would.
  void Deliver(const UserID& user, const Address& addr, const std::string& text, std::string questionID = "") {
    // The handler is copied under the lock but called after it is released, because a handler that
    // sends through this channel on the same thread would lock mu_ again.
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    // Needs OnMessage to have run and the object to be owned by a shared_ptr, which
    // shared_from_this relies on.
    h(Incoming{user, addr, Message{text, {}, std::move(questionID)}, shared_from_this()});
  }

  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  std::vector<Delivery> Deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }

 private:
  base::Error record(const char* op, const Address& addr, const Message& msg) {
    std::lock_guard lock(mu_);
    // The attempt is recorded even when a failure is preset.
    deliveries_.push_back({op, addr, msg});
    return fail_;
  }

  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Delivery> deliveries_;
  base::Error fail_;
};

using testutil::WaitUntil;

}  // namespace corvantis::chat::testing
