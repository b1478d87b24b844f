#pragma once
// What the worker is built with: its store, agents, git host and limits, in one place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "events/event.h"
#include "events/store.h"
#include "forge/forge.h"
#include "model/usage.h"
#include "opencode/confine.h"
#include "opencode/live.h"
#include "opencode/runner.h"
#include "worker/notifier.h"

namespace corvantis::worker {

// A zero (or negative) interval or job count and an empty agent mean the default, so a
// configuration value of 0 keeps it.
struct Options {
  std::shared_ptr<events::Store> Store;  // publishes what it commits
  std::shared_ptr<opencode::OpenCodeRunner> Runner;
  std::string Worktree;   // root of every clone and working directory of every agent run
  std::string Agent = "dev";  // agent of the development run
  std::chrono::nanoseconds Interval = std::chrono::seconds(5);  // poll period
  int MaxJobs = 2;                                              // run slots
  std::string GitBaseURL;
  std::string GitToken;  // bearer token for the git host; may be empty
  // A clone, fetch or push fails once it moves fewer than GitLowSpeedLimit bytes per second for
  // GitLowSpeedTime (whole seconds), so a stalled remote cannot hold a run slot and its
  // repositories for ever. A limit <= 0 turns the check off.
  int GitLowSpeedLimit = 1000;
  std::chrono::seconds GitLowSpeedTime{60};
  // The git host's pull request API; kind None opens no pull requests.
  forge::Options Forge;
  // How often the open requests of finished tasks are read for the team's review comments;
  // zero (or less) watches none.
  std::chrono::nanoseconds ForgePoll{0};
  // Most follow-up runs one task makes for such comments.
  int ForgeFollowups = 0;
  model::Budget Budget;  // what one run of a task may spend; zeros: no limit
  // The git program, an absolute path found once at start (an agent can write to folders on a
  // PATH); empty: looked up on PATH when the git steps are built.
  std::string GitBin;
  // Longest run of a git command that does not talk to the remote (a FIFO or a lock in the
  // checkout must fail the step, not hold its run slot).
  std::chrono::nanoseconds GitLocalTimeout = std::chrono::minutes(10);
  // Most bytes of diff text a review prompt carries (and the worker holds); a larger change is
  // summarised and shown in part. 0 or less: the default.
  int64_t ReviewMaxDiffBytes = config::Defaults().Review.MaxDiffBytes;
  // The repositories' own checks after each dev round: lists given by the configuration (by
  // repository name; they replace the repository's .corvantis.yml), the deadline of a check that
  // names none (0 or less: the default), how checks are confined (as the agent servers are) and
  // our secrets' variables, which no check inherits.
  std::map<std::string, std::vector<config::CheckDef>> RepoChecks;
  std::chrono::nanoseconds CheckTimeout = std::chrono::minutes(10);
  opencode::SandboxOptions Sandbox;
  std::vector<std::string> WithheldEnv;
  std::shared_ptr<opencode::LiveRegistry> Live;  // may be null
  std::shared_ptr<Notifier> Notify;              // may be null: nobody is told
  std::shared_ptr<events::Publisher> Events;     // may be null: nothing is published
};

// o with every "zero means the default" value replaced by the default.
Options withDefaults(Options o);

}  // namespace corvantis::worker
