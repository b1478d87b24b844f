#include "chat/router.h"

#include "base/format.h"
#include "base/log.h"
#include "base/random.h"

namespace corvantis::chat {

namespace {

// "q_" and 16 hex digits, random where the system gives randomness.
std::string newQuestionID() { return "q_" + base::RandomHex(8); }

}  // namespace

Router::Router(Handler onUserMsg) : onUserMsg_(std::move(onUserMsg)) {
  if (!onUserMsg_) onUserMsg_ = [](Incoming) {};
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  workers_.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

Router::~Router() { Stop(); }

void Router::Stop() {
  std::vector<Incoming> dropped;
  {
    std::lock_guard lock(userMu_);
    if (stopped_.exchange(true)) return;
    // Set before each user's queue is emptied: a message that comes after sees it and is
    // dropped unseen (handleIncoming checks it under the same user lock).
    for (auto& [user, state] : users_) {
      std::lock_guard stateLock(state->mu);
      for (auto& in : state->pending) dropped.push_back(std::move(in));
      state->pending.clear();
    }
  }
  cancel_();
  jobs_.Close();
  for (const auto& in : dropped) {
    base::Log("chat: остановка — сообщение от {} не обработано: {}", in.UserID, base::Quote(in.Msg.Text));
  }
  for (auto& w : workers_) {
    if (!w.joinable()) continue;
    if (w.get_id() == std::this_thread::get_id()) {
      w.detach();  // called from inside a handler call
    } else {
      w.join();
    }
  }
}

std::shared_ptr<Router> NewRouter(Handler onUserMsg) { return std::make_shared<Router>(std::move(onUserMsg)); }

base::Error Router::Attach(std::shared_ptr<Channel> ch) {
  if (!ch) return base::Error::New("chat: attach nil channel");
  Handler handler;
  if (auto weak = weak_from_this(); !weak.expired()) {
    // A channel may outlive the router; its messages are then dropped.
    handler = [weak](Incoming in) {
      if (auto self = weak.lock()) self->handleIncoming(std::move(in));
    };
  } else {
    handler = [this](Incoming in) { handleIncoming(std::move(in)); };
  }
  std::lock_guard lock(mu_);
  ch->OnMessage(std::move(handler));
  channels_.push_back(std::move(ch));
  return {};
}

void Router::handleIncoming(Incoming in) {
  {
    std::lock_guard lock(mu_);
    routes_[in.UserID] = Route{in.Address, in.Channel};
    if (auto it = pending_.find(in.UserID); it != pending_.end() && it->second.AnswerAddr == in.Address) {
      in.Msg.QuestionID = it->second.Msg.QuestionID;
      pending_.erase(it);
    }
  }
  auto state = userStateOf(in.UserID);
  std::lock_guard lock(state->mu);
  if (stopped_) return;
  state->pending.push_back(std::move(in));
  if (!state->scheduled) {
    state->scheduled = true;
    // Waits while four users are already queued: the channel's thread is held back.
    jobs_.Push(state);
  }
}

std::shared_ptr<Router::userState> Router::userStateOf(const UserID& userID) {
  std::lock_guard lock(userMu_);
  auto& slot = users_[userID];
  if (!slot) slot = std::make_shared<userState>();
  return slot;
}

void Router::workerLoop() {
  while (auto state = jobs_.Pop()) runUser(**state);
}

void Router::runUser(userState& state) {
  for (;;) {
    Incoming in;
    {
      std::lock_guard lock(state.mu);
      if (state.pending.empty()) {
        state.scheduled = false;
        return;
      }
      in = std::move(state.pending.front());
      state.pending.pop_front();
    }
    UserID user = in.UserID;
    try {
      onUserMsg_(std::move(in));
    } catch (...) {
      // The handler's failures are its own; this worker goes on with the next message.
      base::Log("chat: handler failed for user {}: {}", user, base::CaughtText());
    }
  }
}

std::optional<Route> Router::routeOf(const UserID& userID) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(userID);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

namespace {
base::Error deliver(const base::ContextPtr& ctx, const Route& route, const Message& msg) {
  if (!route.Channel) return base::Err("{}: no channel on route", ErrSendFailed);
  if (auto err = route.Channel->Send(ctx, route.Address, msg)) return base::Err("{}: {}", ErrSendFailed, err);
  return {};
}
}  // namespace

void Router::KnowRoute(const UserID& userID, Route route) {
  std::lock_guard lock(mu_);
  routes_.try_emplace(userID, std::move(route));
}

base::Error Router::Send(const base::ContextPtr& ctx, const UserID& userID, const Message& msg) {
  auto route = routeOf(userID);
  if (!route) return {};
  return deliver(ctx, *route, msg);
}

base::Error Router::Ask(const base::ContextPtr& ctx, const UserID& userID, Message msg) {
  auto route = routeOf(userID);
  if (!route) return ErrRouteNotFound;
  {
    std::lock_guard lock(mu_);
    if (pending_.contains(userID)) return ErrQuestionPending;
    msg.QuestionID = newQuestionID();
    pending_[userID] = PendingQ{userID, route->Address, msg};
  }
  if (auto err = deliver(ctx, *route, msg)) {
    std::lock_guard lock(mu_);
    // Only this question: a reply may have closed it and a new one opened meanwhile.
    if (auto it = pending_.find(userID); it != pending_.end() && it->second.Msg.QuestionID == msg.QuestionID) {
      pending_.erase(it);
    }
    return err;
  }
  return {};
}

std::optional<PendingQ> Router::Pending(const UserID& userID) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(userID);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

void Router::ClosePending(const UserID& userID) {
  std::lock_guard lock(mu_);
  pending_.erase(userID);
}

}  // namespace corvantis::chat
