/*
 * Replaces empty or non-positive values of certain settings with those of a default-constructed
 * Options, except the worker's name, which falls back to the machine's host name.
 */
#include "worker/options.h"

#include <unistd.h>

#include <climits>

namespace corvantis::worker {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that
  // gethostname cuts short.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
  return buf;
}

Options withDefaults(Options o) {
  // The defaults are those written beside the fields.
  const Options def;
  if (o.Agent.empty()) o.Agent = def.Agent;
  if (o.Interval <= std::chrono::nanoseconds::zero()) o.Interval = def.Interval;
  if (o.MaxJobs <= 0) o.MaxJobs = def.MaxJobs;
  if (o.Name.empty()) o.Name = HostName();
  if (o.Lease <= std::chrono::nanoseconds::zero()) o.Lease = def.Lease;
  if (o.ReviewMaxDiffBytes <= 0) o.ReviewMaxDiffBytes = def.ReviewMaxDiffBytes;
  if (o.CheckTimeout <= std::chrono::nanoseconds::zero()) o.CheckTimeout = def.CheckTimeout;
  return o;
}

}  // namespace corvantis::worker
