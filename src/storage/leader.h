#pragma once
// Leadership among the processes of a team, by a session-level advisory lock on a PostgreSQL
// connection of its own: whoever holds the lock leads until its connection ends (the process
// died, or lost the server), and the server then gives the lock to the next one that asks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace corvantis::storage {

// The lock key of the Telegram channel's long poll: one process of a team polls the bot.
inline constexpr int64_t kTelegramLeaderKey = 7217353561700382;

class LeaderLock {
 public:
  struct Options {
    // How often a process that does not lead asks again.
    std::chrono::milliseconds Retry{std::chrono::seconds(2)};
    // How often the leader makes sure its connection still stands.
    std::chrono::milliseconds Check{std::chrono::seconds(2)};
  };

  LeaderLock(std::string url, int64_t key, Options o);
  LeaderLock(std::string url, int64_t key) : LeaderLock(std::move(url), key, Options{}) {}
  ~LeaderLock();
  LeaderLock(const LeaderLock&) = delete;
  LeaderLock& operator=(const LeaderLock&) = delete;

  // Blocks until this process holds the lock (asking every Retry), or ctx ends (its error
  // then). The context returned ends when the lock is lost or given up, or when ctx ends.
  [[nodiscard]] base::Result<base::ContextPtr> Acquire(const base::ContextPtr& ctx);
  // Makes sure, with the server, that the lock is still held; when not, the lead ends and the
  // error says why. For work that two leaders must not both do: asked right before it.
  [[nodiscard]] base::Error Confirm();
  // Gives the lock up (its connection is closed); Acquire may take it again.
  void Release();

 private:
  struct Held;
  void watch(const std::shared_ptr<Held>& held);
  // Whether held's connection still stands (a probe, under its lock); ends the lead when not.
  static bool stands(Held& held, bool probe);

  const std::string url_;
  const int64_t key_;
  const Options opts_;
  std::mutex mu_;
  std::shared_ptr<Held> held_;
  std::thread watcher_;
};

}  // namespace corvantis::storage
