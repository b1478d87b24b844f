#include "ui/submit_queue.h"

#include "base/format.h"
#include "base/log.h"

namespace corvantis::ui {

SubmitQueue::SubmitQueue() : st_(std::make_shared<State>()) {
  thread_ = std::thread([st = st_] { loop(st); });
}

SubmitQueue::~SubmitQueue() {
  bool busy;
  {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
    st_->items.clear();
    busy = st_->busy;
  }
  st_->cv.notify_all();
  // A handler call can wait for as long as the router is full; the thread owns its state. The
  // queue may also go with the last reference its own thread held.
  if (busy || thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SubmitQueue::Close() {
  std::deque<std::pair<chat::Handler, chat::Incoming>> dropped;
  {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
    dropped.swap(st_->items);
  }
  st_->cv.notify_all();
  for (const auto& item : dropped) {
    base::Log("ui: остановка — сообщение от {} не передано: {}", item.second.UserID, base::Quote(item.second.Msg.Text));
  }
}

void SubmitQueue::Push(chat::Handler handler, chat::Incoming in) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->stop) return;
    st_->items.emplace_back(std::move(handler), std::move(in));
  }
  st_->cv.notify_one();
}

std::size_t SubmitQueue::Waiting() const {
  std::lock_guard lk(st_->mu);
  return st_->items.size() + (st_->busy ? 1 : 0);
}

void SubmitQueue::loop(const std::shared_ptr<State>& st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    st->cv.wait(lk, [&] { return st->stop || !st->items.empty(); });
    if (st->stop) return;
    auto item = std::move(st->items.front());
    st->items.pop_front();
    st->busy = true;
    lk.unlock();
    if (item.first) item.first(std::move(item.second));
    item = {};
    lk.lock();
    st->busy = false;
  }
}

}  // namespace corvantis::ui
