#pragma once
// The agent server's event streams, each read on a thread of its own: one session's events for
// the run waiting on it, and the server-wide events where permission and question requests
// arrive, which a run rejects for its own session (nobody is there to answer them).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "opencode/client.h"
#include "opencode/events.h"

namespace corvantis::opencode {

// One connection to a session's stream, from the event after `after` on. Reconnecting is the
// owner's decision: a new SessionStream with the last sequence seen.
class SessionStream {
 public:
  SessionStream(Client c, const std::string& sessionID, int64_t after, const base::ContextPtr& ctx);
  // Ends the connection and waits for its thread.
  ~SessionStream();
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  enum class Got { Event, End, Timeout };
  // The next event of this session (ev), or the end of the stream (err says why), or nothing
  // by the deadline.
  Got Next(std::chrono::steady_clock::time_point deadline, AgentEvent& ev, base::Error& err);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AgentEvent> events_;
  bool ended_ = false;
  base::Error err_;
  base::CancelFunc cancel_;
  std::thread th_;
};

// Follows the server-wide stream while it lives and rejects every permission or question
// request of one session, telling `line` about each. A cut stream is reconnected after a
// short pause; a server without the stream is left alone.
class AskRejecter {
 public:
  // Heartbeats come every 15 s; three missed ones mean the connection is gone.
  static constexpr std::chrono::seconds kSilence{45};

  // Returns once the stream is open (or has failed), at most kOpenWait later: a request the
  // server asks right after the prompt is then not missed.
  static constexpr std::chrono::seconds kOpenWait{2};
  AskRejecter(Client c, std::string sessionID, std::function<void(const std::string&)> line,
              const base::ContextPtr& ctx);
  ~AskRejecter();
  AskRejecter(const AskRejecter&) = delete;
  AskRejecter& operator=(const AskRejecter&) = delete;

  // How many requests were rejected so far.
  int Rejected() const { return rejected_.load(); }

 private:
  void loop(const base::ContextPtr& ctx);
  void handle(const base::ContextPtr& ctx, const AgentEvent& ev);

  Client c_;
  const std::string sid_;
  const std::function<void(const std::string&)> line_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;  // the first event came, or the first attempt ended
  std::atomic<int> rejected_{0};
  base::CancelFunc cancel_;
  std::thread th_;
};

}  // namespace corvantis::opencode
