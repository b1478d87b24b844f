/*
 * Turns holding a PostgreSQL advisory lock into a context that lasts as long as the lead. Acquire
 * polls for the lock, then moves the connection into a shared Held and starts a watcher thread on
 * it. The watcher and Confirm both test that connection through stands, which cancels the context
 * once it is broken. Release undoes all this, and also runs at the start of Acquire and in the
 * destructor. mu_ covers held_ and watcher_.
 */
#include "storage/leader.h"

#include "base/log.h"
#include "storage/postgres/pq.h"
#include "storage/wait_fd.h"

namespace corvantis::storage {

struct LeaderLock::Held {
  std::mutex mu;  // the watcher and Confirm share the connection
  pq::Connection conn;
  base::ContextPtr ctx;
  base::CancelFunc end;
};

LeaderLock::LeaderLock(std::string url, int64_t key, Options o) : url_(std::move(url)), key_(key), opts_(o) {}

LeaderLock::~LeaderLock() { Release(); }

base::Result<base::ContextPtr> LeaderLock::Acquire(const base::ContextPtr& ctx) {
  // Gives up any earlier lead first: assigning a new thread to a watcher_ that is still joinable
  // would terminate the process.
  Release();
  pq::Params key;
  key.SetOwned(1, std::to_string(key_));
  bool failing = false;  // one log line per outage
  for (;;) {
    if (ctx->Done()) return base::Fail(ctx->Err());
    auto c = pq::Connection::Connect(url_);
    base::Error err = c ? base::Error{} : c.error();
    // While another session has the lock, the same connection asks again after each Retry. A
    // failed query leaves this loop, and the outer one then connects afresh.
    while (c && !err && !ctx->Done()) {
      auto r = c->ExecParams("SELECT pg_try_advisory_lock($1::bigint)", key);
      if (!r) {
        err = r.error();
      } else if (r->Rows() == 1 && r->Get(0, 0) == "t") {
        auto held = std::make_shared<Held>();
        held->conn = std::move(*c);
        auto [leadCtx, end] = base::WithCancel(ctx);
        held->ctx = leadCtx;
        held->end = end;
        std::lock_guard lk(mu_);
        held_ = held;
        watcher_ = std::thread([this, held] { watch(held); });
        return leadCtx;
      } else if (!ctx->SleepFor(opts_.Retry)) {
        return base::Fail(ctx->Err());
      }
    }
    if (err && !failing) base::Log("storage: leader lock: {}", err);
    failing = failing || err;
    if (!ctx->SleepFor(opts_.Retry)) return base::Fail(ctx->Err());
  }
}

bool LeaderLock::stands(Held& held, bool probe) {
  std::lock_guard lk(held.mu);
  // Without a probe, only the bytes that have arrived are taken in, which is enough to notice a
  // closed socket; a probe makes a round trip to the server.
  bool ok = probe ? held.conn.Exec("SELECT 1").has_value() : PQconsumeInput(held.conn.Raw()) != 0;
  if (ok && PQstatus(held.conn.Raw()) != CONNECTION_BAD) return true;
  if (!held.ctx->Done()) base::Log("storage: leader lock lost: {}", held.conn.LastError());
  held.end();
  return false;
}

// Ends the leadership as soon as its connection is found broken: the server has let the lock go.
void LeaderLock::watch(const std::shared_ptr<Held>& held) {
  DoneFd done(held->ctx);
  for (;;) {
    Woke w = done.Wait(held->conn.Socket(), opts_.Check);
    if (w == Woke::Done) return;
    // A timeout or a failed wait says nothing about the server, so both are probed; a readable
    // socket is just read.
    if (!stands(*held, w != Woke::Readable)) return;
  }
}

base::Error LeaderLock::Confirm() {
  std::shared_ptr<Held> held;
  {
    std::lock_guard lk(mu_);
    // Copied so that the query below runs without mu_, and a slow server does not keep Release
    // from taking it.
    held = held_;
  }
  if (!held) return base::Error::New("storage: leader lock not held");
  if (held->ctx->Done()) return held->ctx->Err();
  if (stands(*held, true)) return {};
  std::lock_guard lk(held->mu);
  return held->conn.LastError();
}

void LeaderLock::Release() {
  std::shared_ptr<Held> held;
  std::thread t;
  {
    std::lock_guard lk(mu_);
    held = std::move(held_);
    t = std::move(watcher_);
  }
  // The order matters: cancelling wakes the watcher, joining waits until it has stopped using the
  // connection, and only then is that closed. The join is done without mu_.
  if (held) held->end();
  if (t.joinable()) t.join();
  if (held) held->conn.Close();  // the lock goes with the session
}

}  // namespace corvantis::storage
