/*
 * Reads the server's event streams on background threads. SessionStream's thread parses events
 * into a queue that Next empties on the caller's thread, with mu_ and cv_ between them.
 * AskRejecter's thread stays in loop, reconnecting as needed, and answers requests through handle,
 * inside the stream callback. Both destructors cancel the context first and then join, since the
 * threads use the object through this.
 */
#include "opencode/event_stream.h"

#include "base/format.h"

namespace corvantis::opencode {

using base::Error;
using base::Format;

SessionStream::SessionStream(Client c, const std::string& sessionID, int64_t after, const base::ContextPtr& ctx) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  const std::string path = "/api/session/" + PathSegment(sessionID) + "/event?after=" + std::to_string(after);
  th_ = std::thread([this, c = std::move(c), path, sctx = sctx, sessionID]() mutable {
    Error err = c.Stream(sctx, path, "events", [&](std::string_view data) {
      auto ev = ParseAgentEvent(data);
      // A session's stream holds only its events; a foreign one would be the server's fault.
      if (!ev || (!ev->SessionID.empty() && ev->SessionID != sessionID)) return;
      std::lock_guard lk(mu_);
      events_.push_back(std::move(*ev));
      cv_.notify_all();
    });
    std::lock_guard lk(mu_);
    ended_ = true;
    err_ = err;
    cv_.notify_all();
  });
}

SessionStream::~SessionStream() {
  cancel_();
  if (th_.joinable()) th_.join();
}

SessionStream::Got SessionStream::Next(std::chrono::steady_clock::time_point deadline, AgentEvent& ev, Error& err) {
  std::unique_lock lk(mu_);
  // Queued events win over the end and over a passed deadline: with two queued and the stream
  // over, three calls give Event, Event, End, and later calls End again. On Timeout, ev and err
  // stay untouched.
  cv_.wait_until(lk, deadline, [&] { return !events_.empty() || ended_; });
  if (!events_.empty()) {
    ev = std::move(events_.front());
    events_.pop_front();
    return Got::Event;
  }
  if (ended_) {
    err = err_;
    return Got::End;
  }
  return Got::Timeout;
}

AskRejecter::AskRejecter(Client c, std::string sessionID, std::function<void(const std::string&)> line,
                         const base::ContextPtr& ctx)
    : c_(std::move(c)), sid_(std::move(sessionID)), line_(std::move(line)) {
  auto [actx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  th_ = std::thread([this, actx = actx] { loop(actx); });
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, kOpenWait, [&] { return opened_; });
}

AskRejecter::~AskRejecter() {
  cancel_();
  if (th_.joinable()) th_.join();
}

void AskRejecter::loop(const base::ContextPtr& ctx) {
  // Its own client: the run's one is busy on the run's thread.
  Client c = c_;
  c.HTTP.reset();
  auto opened = [this] {
    std::lock_guard lk(mu_);
    opened_ = true;
    cv_.notify_all();
  };
  while (!ctx->Done()) {
    Error err = c.Stream(
        ctx, "/api/event", "events",
        [&](std::string_view data) {
          opened();
          auto ev = ParseAgentEvent(data);
          if (ev && ev->SessionID == sid_ && !ev->RequestID.empty()) handle(ctx, *ev);
        },
        kSilence);
    // Also called after a failed attempt, so that the constructor is not held for the whole
    // kOpenWait.
    opened();
    // An ordinary end of the stream is retried just like an error; ErrNoStream is final.
    if (ctx->Done() || base::Is(err, ErrNoStream)) return;
    ctx->SleepFor(std::chrono::milliseconds(500));
  }
}

// Runs while loop's client is still inside Stream, hence another client for the request. That
// callback goes no further until the answer is sent.
void AskRejecter::handle(const base::ContextPtr& ctx, const AgentEvent& ev) {
  Client c = c_;
  c.HTTP.reset();
  // Anything else is a question, as ParseAgentEvent fills RequestID for these two types alone.
  const bool permission = ev.Type == "permission.v2.asked";
  Error err = permission ? c.RejectPermission(ctx, sid_, ev.RequestID) : c.RejectQuestion(ctx, sid_, ev.RequestID);
  const char* what = permission ? "запрос разрешения" : "вопрос";
  if (err) {
    line_(Format("opencode: сессия {}: {} {} не отклонён: {}", sid_, what, ev.RequestID, err));
  } else {
    ++rejected_;
    line_(Format("opencode: сессия {}: {} {} отклонён — отвечать некому", sid_, what, ev.RequestID));
  }
}

}  // namespace corvantis::opencode
