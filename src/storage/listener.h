#pragma once
// The notifications of a shared (PostgreSQL) store, as they come: one connection of its own that
// LISTENs on the store's channel, on a thread of its own that sleeps on the socket. A broken link
// is connected again, after a pause that doubles from 100 ms up to 5 s.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "storage/notice.h"

namespace corvantis::storage {

class Listener {
 public:
  using NoticeFunc = std::function<void(const Notice&)>;
  // onNotice gets every notification that reads; onListening runs each time a connection has
  // begun listening: whatever was sent while none listened is lost, so the caller looks again.
  // Both are called on the listener's thread.
  Listener(std::string url, NoticeFunc onNotice, std::function<void()> onListening = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the thread under ctx; a second call does nothing.
  void Start(const base::ContextPtr& ctx);
  // Ends the thread (also when ctx ends) and waits for it.
  void Stop();

 private:
  void run(const base::ContextPtr& ctx);

  const std::string url_;
  const NoticeFunc onNotice_;
  const std::function<void()> onListening_;
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace corvantis::storage
