#pragma once
// A hub takes events off its own subscription on one thread and calls the handlers registered
// for each record type, in registration order. Handlers run on the hub's thread and should
// only hand work off: a handler that blocks eventually blocks every publisher of the bus.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "events/bus.h"

namespace corvantis::events {

template <EventRecord T>
using Handler = std::function<void(T)>;

class Hub {
 public:
  explicit Hub(std::shared_ptr<Bus> bus);
  // Closes the hub.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Subscribes and starts dispatching. Later calls, and calls after Close, do nothing.
  void Start();
  // Stops dispatching and cancels the subscription; events still queued are dropped. Later calls
  // do nothing. Waits for a handler in progress to return unless called from a handler.
  void Close();

  // Appends h to the handlers of record type T; allowed before or after Start.
  template <EventRecord T>
  void On(Handler<T> h) {
    addHandler(EventIndex<T>, [h = std::move(h)](Event& ev, bool last) {
      T& rec = std::get<T>(ev);
      if (last) {
        h(std::move(rec));
      } else {
        h(rec);
      }
    });
  }

 private:
  // Called with the event and whether it is the last handler (which may take the event).
  using Erased = std::function<void(Event&, bool)>;
  using List = std::vector<Erased>;
  struct State;

  void addHandler(std::size_t kind, Erased h);

  std::shared_ptr<State> st_;
};

std::unique_ptr<Hub> NewHub(std::shared_ptr<Bus> bus);

// Registers h for record type T on hub.
template <EventRecord T>
void On(Hub& hub, Handler<T> h) {
  hub.On<T>(std::move(h));
}

}  // namespace corvantis::events
