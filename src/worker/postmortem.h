#pragma once
// The post-mortem: after a failed or timed-out run, an agent reads the run's sessions and
// explains what went wrong; its answer is stored as a trace and sent to the task's owner.
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/models.h"
#include "worker/deps.h"

namespace corvantis::worker {

// The sessions block of the post-mortem prompt, from the dev and reviewer traces and the
// transcripts that could be read (keyed by session id).
std::string postMortemsText(const std::vector<storage::Trace>& traces,
                            const std::map<std::string, std::string>& transcripts);

class PostMortem {
 public:
  explicit PostMortem(Deps deps) : deps_(std::move(deps)) {}

  // After a run: a post-mortem when the task ended "failed" or "timeout".
  void postMortemAfter(const base::ContextPtr& ctx, const storage::Task& task) const;
  // At most one per task: an earlier post-mortem trace (even a failed one) ends it at once.
  void postMortem(const base::ContextPtr& ctx, const storage::Task& task) const;

 private:
  Deps deps_;
};

}  // namespace corvantis::worker
