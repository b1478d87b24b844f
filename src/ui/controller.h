#pragma once
// Turns the two event streams into calls on the view: one hub on the domain bus (task, history,
// trace and activity events, one at a time on its thread) and one on the log bus (log lines on
// another thread). The view moves the work to its own thread.
#include <memory>

#include "events/bus.h"
#include "events/hub.h"
#include "ui/window.h"

namespace corvantis::ui {

class Controller {
 public:
  Controller(std::shared_ptr<events::Bus> domain, std::shared_ptr<events::LogBus> logs, std::shared_ptr<View> view);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the domain hub, then the log hub. Later calls do nothing.
  void Start();
  // Stops both hubs, in the same order. Later calls do nothing.
  void Close();

 private:
  std::unique_ptr<events::Hub> domain_;
  std::unique_ptr<events::Hub> logs_;
  std::shared_ptr<View> view_;
};

std::shared_ptr<Controller> New(std::shared_ptr<events::Bus> domain, std::shared_ptr<events::LogBus> logs,
                                std::shared_ptr<View> view);

}  // namespace corvantis::ui
