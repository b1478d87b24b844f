#pragma once
// The self-update as the user meets it: "/update" and the periodic check that tells the owner.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/replies.h"
#include "base/context.h"
#include "chat/records.h"
#include "update/updater.h"

namespace corvantis::app {

// A thread that runs body under a context of its own, derived from the one given to Start;
// Stop (and the destructor) cancel it and wait for the thread to end.
class BackgroundLoop {
 public:
  ~BackgroundLoop() { Stop(); }
  void Start(const base::ContextPtr& parent, std::function<void(const base::ContextPtr&)> body);
  void Stop();

 private:
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

struct UpdateParts {
  std::shared_ptr<update::Updater> Updater;  // none: not configured
  bool Enabled = false;
  std::chrono::nanoseconds Interval{};  // of the periodic check; zero or less: the configuration's default
  std::string OwnerChat;                // told of a new version; empty: only logged
};

class UpdateCommands {
 public:
  UpdateCommands(UpdateParts parts, std::shared_ptr<Replies> replies)
      : parts_(std::move(parts)), replies_(std::move(replies)) {}

  // "/update": check, download, verify, then the exchange at the next start.
  void Update(const base::ContextPtr& ctx, const chat::UserID& user) const;
  // Starts the periodic check under ctx (returns at once): a round at once, then one per interval.
  void Start(const base::ContextPtr& ctx);
  // One round: the owner is told of a newer version; a failure is only logged.
  void CheckOnce(const base::ContextPtr& ctx) const;
  // Ends the periodic check and waits for it.
  void Stop() { loop_.Stop(); }

 private:
  const UpdateParts parts_;
  const std::shared_ptr<Replies> replies_;
  // Last member: ends before anything the check uses goes away.
  BackgroundLoop loop_;
};

}  // namespace corvantis::app
