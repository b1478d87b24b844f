#pragma once
// The dialogue's live view of a running agent, read from the live registry.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/decider.h"
#include "opencode/live.h"

namespace corvantis::app {

class LiveProbe : public core::LiveProber {
 public:
  explicit LiveProbe(std::shared_ptr<opencode::LiveRegistry> reg) : reg_(std::move(reg)) {}
  std::pair<std::string, bool> Probe(int64_t taskID) override;

 private:
  std::shared_ptr<opencode::LiveRegistry> reg_;
};

}  // namespace corvantis::app
