/*
 * Wires one view to two event hubs, then only starts and stops them. The constructor registers the
 * handlers before Start can run, and each handler passes its event to one view method.
 */
#include "ui/controller.h"

namespace corvantis::ui {

// logs is dereferenced here, so it must not be null.
Controller::Controller(std::shared_ptr<events::Bus> domain, std::shared_ptr<events::LogBus> logs,
                       std::shared_ptr<View> view)
    : domain_(events::NewHub(std::move(domain))), logs_(events::NewHub(logs->Inner())), view_(std::move(view)) {
  // The handlers hold the view by a plain pointer: the controller owns it and closes both hubs
  // (waiting for a handler in progress) before the view can go.
  View* v = view_.get();
  events::On<events::TaskCreated>(*domain_, [v](events::TaskCreated ev) { v->OnTaskCreated(std::move(ev)); });
  events::On<events::TaskUpdated>(*domain_, [v](events::TaskUpdated ev) { v->OnTaskUpdated(ev); });
  events::On<events::TaskDeleted>(*domain_, [v](events::TaskDeleted ev) { v->OnTaskDeleted(ev); });
  events::On<events::TaskStatusChanged>(*domain_,
                                        [v](events::TaskStatusChanged ev) { v->OnTaskStatusChanged(std::move(ev)); });
  events::On<events::HistoryAppended>(*domain_,
                                      [v](events::HistoryAppended ev) { v->OnHistoryAppended(std::move(ev)); });
  events::On<events::TraceAppended>(*domain_, [v](events::TraceAppended ev) { v->OnTraceAppended(std::move(ev)); });
  events::On<events::AgentActivity>(*domain_, [v](events::AgentActivity ev) { v->OnAgentActivity(std::move(ev)); });
  // Comes in on the log hub's thread, so OnLog can overlap with the calls above.
  events::On<events::LogLine>(*logs_, [v](events::LogLine ev) { v->OnLog(std::move(ev)); });
}

// Needed before the members go: they are destroyed in reverse order, so view_ would be released
// while the hubs could still call it.
Controller::~Controller() { Close(); }

std::shared_ptr<Controller> New(std::shared_ptr<events::Bus> domain, std::shared_ptr<events::LogBus> logs,
                                std::shared_ptr<View> view) {
  return std::make_shared<Controller>(std::move(domain), std::move(logs), std::move(view));
}

void Controller::Start() {
  domain_->Start();
  logs_->Start();
}

// Can run twice, once by hand and again from the destructor.
void Controller::Close() {
  domain_->Close();
  logs_->Close();
}

}  // namespace corvantis::ui
