#pragma once
// The router between chat channels and the application's handler: per-user ordered queues
// served by four workers, the last route of each user, and one open question per user.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "chat/bounded_queue.h"
#include "chat/records.h"

namespace corvantis::chat {

class Router : public std::enable_shared_from_this<Router> {
 public:
  static constexpr int kWorkers = 4;
  static constexpr std::size_t kJobsCapacity = 4;

  // An empty handler is replaced by one that does nothing.
  explicit Router(Handler onUserMsg);
  // Stops as Stop does; in the program the router lives until exit.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a channel and makes the router its message handler.
  [[nodiscard]] base::Error Attach(std::shared_ptr<Channel> ch);
  // A route for a user who has not written in this run yet (a channel's configured owner), so
  // what the program tells them at start reaches them; kept only while the user has no route,
  // and replaced by the route of their first message.
  void KnowRoute(const UserID& userID, Route route);
  // Whether the user has a route here (wrote in this run, or is a channel's known owner).
  bool HasRoute(const UserID& userID) const { return routeOf(userID).has_value(); }
  // Delivers msg to the user's current route; success without delivery when the user has none.
  [[nodiscard]] base::Error Send(const base::ContextPtr& ctx, const UserID& userID, const Message& msg);
  // Delivers a question and opens it as the user's pending question.
  [[nodiscard]] base::Error Ask(const base::ContextPtr& ctx, const UserID& userID, Message msg);
  std::optional<PendingQ> Pending(const UserID& userID) const;
  void ClosePending(const UserID& userID);

  // The context handler calls run under: it ends when Stop begins, so a handler in flight sees
  // the stop and ends early.
  const base::ContextPtr& Context() const { return ctx_; }
  // Ends message handling: the handlers' context ends, every message still queued is dropped
  // with a log line, and Stop returns once every handler call has returned; messages that
  // arrive later are dropped unseen. Called from a handler, it does not wait for that call.
  void Stop();

 private:
  struct userState {
    std::mutex mu;
    std::deque<Incoming> pending;
    bool scheduled = false;
  };

  void handleIncoming(Incoming in);
  std::shared_ptr<userState> userStateOf(const UserID& userID);
  void workerLoop();
  void runUser(userState& state);
  std::optional<Route> routeOf(const UserID& userID) const;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::map<UserID, Route> routes_;
  std::map<UserID, PendingQ> pending_;

  Handler onUserMsg_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> stopped_{false};
  BoundedQueue<std::shared_ptr<userState>> jobs_{kJobsCapacity};

  std::mutex userMu_;
  std::map<UserID, std::shared_ptr<userState>> users_;

  std::vector<std::thread> workers_;
};

std::shared_ptr<Router> NewRouter(Handler onUserMsg);

}  // namespace corvantis::chat
