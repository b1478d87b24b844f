#include "worker/options.h"

namespace corvantis::worker {

namespace {
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr int kDefaultMaxJobs = 2;
constexpr char kDefaultAgent[] = "dev";
}  // namespace

Options withDefaults(Options o) {
  if (o.Agent.empty()) o.Agent = kDefaultAgent;
  if (o.Interval <= std::chrono::nanoseconds::zero()) o.Interval = kDefaultInterval;
  if (o.MaxJobs <= 0) o.MaxJobs = kDefaultMaxJobs;
  return o;
}

}  // namespace corvantis::worker
