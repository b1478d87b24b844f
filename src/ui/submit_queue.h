#pragma once
// Hands the user's messages from the interface thread to the router in typing order, on a thread
// of its own: the router may hold a caller back while its job queue is full, and the interface
// must stay responsive meanwhile.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "chat/records.h"

namespace corvantis::ui {

class SubmitQueue {
 public:
  SubmitQueue();
  // Ends the thread; when a delivery is still held back by the router, the thread is left to
  // finish it on its own.
  ~SubmitQueue();
  SubmitQueue(const SubmitQueue&) = delete;
  SubmitQueue& operator=(const SubmitQueue&) = delete;

  // Takes no more messages and drops those not yet handed over, with a log line each; a
  // delivery under way finishes on its own (a stopped router drops it).
  void Close();
  // Queues in for the handler and returns at once.
  void Push(chat::Handler handler, chat::Incoming in);
  // Messages queued and not yet handed over.
  std::size_t Waiting() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<chat::Handler, chat::Incoming>> items;
    bool stop = false;
    bool busy = false;
  };
  static void loop(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace corvantis::ui
