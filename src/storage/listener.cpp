/*
 * Keeps a connection listening on kNoticeChannel and hands each notification that parses to
 * onNotice_. Start launches run on a thread, which connects, sends LISTEN, calls onListening_ and
 * then waits on the socket. Failures go through lost, which pauses before the next attempt. Stop
 * cancels the context, which ends either wait, and joins the thread.
 */
#include "storage/listener.h"

#include <algorithm>

#include "base/log.h"
#include "storage/postgres/pq.h"
#include "storage/wait_fd.h"

namespace corvantis::storage {

namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};
// A link idle this long is asked a question: a server that vanished without closing the connection shows only so.
constexpr std::chrono::milliseconds kIdleProbe{30000};

}  // namespace

Listener::Listener(std::string url, NoticeFunc onNotice, std::function<void()> onListening)
    : url_(std::move(url)), onNotice_(std::move(onNotice)), onListening_(std::move(onListening)) {}

Listener::~Listener() { Stop(); }

void Listener::Start(const base::ContextPtr& ctx) {
  std::lock_guard lk(mu_);
  // A thread that has ended but was not joined is still joinable, so starting again takes a Stop
  // first, even after ctx has ended.
  if (thread_.joinable()) return;
  auto [runCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([this, runCtx] { run(runCtx); });
}

void Listener::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_();
    t = std::move(thread_);
  }
  // Must not be reached from either callback: they run on this thread, which would then be joining
  // itself.
  if (t.joinable()) t.join();
}

void Listener::run(const base::ContextPtr& ctx) {
  DoneFd done(ctx);
  auto pause = kFirstPause;
  bool failing = false;  // one log line per outage, not one per attempt
  // Returns false when ctx ended during the pause, and run then returns. Repeated failures wait
  // 100, 200, 400 ms and so on; after 3200 the doubled 6400 is cut to 5000.
  auto lost = [&](const base::Error& why) {
    if (!failing) base::Log("storage: listener: {}", why);
    failing = true;
    if (done.Wait(-1, pause) == Woke::Done) return false;
    pause = std::min(pause * 2, kLongestPause);
    return true;
  };
  while (!ctx->Done()) {
    auto c = pq::Connection::Connect(url_);
    if (!c) {
      if (!lost(c.error())) return;
      continue;
    }
    if (auto r = c->Exec(std::string("LISTEN ") + kNoticeChannel); !r) {
      if (!lost(r.error())) return;
      continue;
    }
    if (failing) base::Log("storage: listener: connected again");
    failing = false;
    pause = kFirstPause;
    // Comes after LISTEN has succeeded: a caller that looked at the store before it would miss a
    // change made in between.
    if (onListening_) onListening_();
    for (;;) {
      Woke w = done.Wait(c->Socket(), kIdleProbe);
      if (w == Woke::Done) return;
      if (w == Woke::Timeout) {
        // Notifications that arrive during this query are queued by libpq, and the loop below
        // picks them up.
        if (auto r = c->Exec("SELECT 1"); !r) break;
      } else if (w == Woke::Failed || !PQconsumeInput(c->Raw())) {
        break;
      }
      while (PGnotify* n = PQnotifies(c->Raw())) {
        auto notice = ParseNotice(n->extra ? n->extra : "");
        // Freed only after parsing, since extra belongs to n; the notice holds copies of its own.
        PQfreemem(n);
        if (notice) onNotice_(*notice);
      }
      if (PQstatus(c->Raw()) == CONNECTION_BAD) break;
    }
    if (!lost(c->LastError())) return;
  }
}

}  // namespace corvantis::storage
