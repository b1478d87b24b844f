#include "worker/options.h"

namespace corvantis::worker {

Options withDefaults(Options o) {
  // The defaults are those written beside the fields.
  const Options def;
  if (o.Agent.empty()) o.Agent = def.Agent;
  if (o.Interval <= std::chrono::nanoseconds::zero()) o.Interval = def.Interval;
  if (o.MaxJobs <= 0) o.MaxJobs = def.MaxJobs;
  if (o.ReviewMaxDiffBytes <= 0) o.ReviewMaxDiffBytes = def.ReviewMaxDiffBytes;
  if (o.CheckTimeout <= std::chrono::nanoseconds::zero()) o.CheckTimeout = def.CheckTimeout;
  return o;
}

}  // namespace corvantis::worker
