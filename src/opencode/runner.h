#pragma once
// The one way the system makes an agent work: get the directory's server from the pool, open
// (or reuse) a session, send the prompt and poll until the answer is finished and stable, the
// agent goes quiet too long, the run passes its hard limit, or the caller cancels.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "model/usage.h"
#include "opencode/pool.h"

namespace corvantis::opencode {

inline constexpr std::chrono::minutes kDefaultIdleTimeout{5};
inline constexpr std::chrono::minutes kDefaultHardTimeout{20};
inline constexpr std::chrono::seconds kDefaultPollInterval{2};

inline const base::Error ErrNoPool = base::Error::New("opencode: Pool не задан (API-режим обязателен)");
// Causes inside the ClientErr "prompt" of an unusable answer.
inline const base::Error ErrSessionEmpty = base::Error::New("агент не выдал ответ (сессия пуста)");
inline const base::Error ErrNoTextPart = base::Error::New("нет text-части в ответе");
// The agent stopped at a permission or question request the run had to reject (nobody is there
// to answer): the server leaves such a turn unfinished.
inline const base::Error ErrAskRejected =
    base::Error::New("агент остановился на запросе разрешения или вопросе — запрос отклонён, отвечать некому");

// How a run ended; the values are the run's exit codes.
enum class RunEnd : int {
  Answered = 0,
  Abandoned = -1,  // cancelled, idle or hard limit
};

// Outcome of a run.
struct Result {
  RunEnd RC = RunEnd::Answered;
  std::string Stdout;      // the answer; empty when abandoned
  std::string SessionID;   // also set when abandoned
};

// Whether agents on srv have a model to run on: empty when they have, else why not (ModelNotice).
// A server that cannot be asked gives empty too, after a log line: the runs will tell.
std::string CheckModels(const base::ContextPtr& ctx, const Server& srv);

// Told what a run has spent so far, each time a poll sees the total change (on the polling
// thread). Returning false stops the run as a time-out does: the session is interrupted and
// the run is abandoned.
using UsageWatch = std::function<bool(const model::Usage& total)>;
// Binds the watch to the runs made under the returned context.
base::ContextPtr WithUsageWatch(const base::ContextPtr& parent, UsageWatch watch);
// The watch bound to ctx or an ancestor, where any OpenCodeRunner reports; empty when none.
UsageWatch UsageWatchFrom(const base::ContextPtr& ctx);

// Told the answer's text as it is being written, each time it grows (on the run's thread; only
// where the server streams its events). An answer of several parts reports the part in the works.
using TextWatch = std::function<void(const std::string& soFar)>;
base::ContextPtr WithTextWatch(const base::ContextPtr& parent, TextWatch watch);
TextWatch TextWatchFrom(const base::ContextPtr& ctx);

// How a component makes an agent work. The analyst and the free chat use Run only; the worker
// also reads transcripts. Runner below is the implementation; tests script their own.
class OpenCodeRunner {
 public:
  virtual ~OpenCodeRunner() = default;
  // An error means the run could not be carried out; RunEnd::Abandoned in the result means it was
  // abandoned (time-out or cancellation). An empty sessionID opens a new session.
  [[nodiscard]] virtual base::Result<Result> Run(const base::ContextPtr& ctx, const std::string& prompt,
                                                 const std::string& dir, const std::string& agent,
                                                 const std::string& sessionID) = 0;
  // The readable transcript of an earlier session.
  [[nodiscard]] virtual base::Result<std::string> SessionMessages(const base::ContextPtr& ctx, const std::string& dir,
                                                                  const std::string& sessionID) = 0;
};

// How a Runner works. A duration of zero or less and a missing sink also mean the default, so
// a configuration value of 0 keeps it.
struct RunnerOptions {
  std::shared_ptr<opencode::Pool> Pool;                          // required
  std::chrono::nanoseconds IdleTimeout = kDefaultIdleTimeout;    // longest time without progress
  std::chrono::nanoseconds HardTimeout = kDefaultHardTimeout;    // longest run once the prompt is in
  std::chrono::nanoseconds PollInterval = kDefaultPollInterval;  // pause between polls
  bool Debug = false;                                            // nothing depends on it yet
  std::shared_ptr<base::LogOutput> Stdout;                       // progress lines; null: standard error
};

// Which servers were found without an event stream (by address), so their runs poll from the
// start and their new sessions get the warm-up again. Safe for concurrent use.
class StreamMemory {
 public:
  bool Streams(const std::string& addr) const;
  void NoStream(const std::string& addr);

 private:
  mutable std::mutex mu_;
  std::set<std::string> without_;
};

class Runner : public OpenCodeRunner {
 public:
  explicit Runner(RunnerOptions opts) : opts_(std::move(opts)) {}
  const RunnerOptions& Options() const { return opts_; }

  // Runs agent on prompt in dir's server. An empty sessionID opens a new session; otherwise
  // only the answer to this prompt counts. Abandoned runs give RunEnd::Abandoned and no error.
  // When ctx carries a live binding (WithLive), the run reports its session and steps there.
  [[nodiscard]] base::Result<Result> Run(const base::ContextPtr& ctx, const std::string& prompt, const std::string& dir,
                                         const std::string& agent, const std::string& sessionID) override;

  // Readable transcript of a session; empty for an empty session id.
  [[nodiscard]] base::Result<std::string> SessionMessages(const base::ContextPtr& ctx, const std::string& dir,
                                                          const std::string& sessionID) override;

 private:
  RunnerOptions opts_;
  std::shared_ptr<StreamMemory> streams_ = std::make_shared<StreamMemory>();
};

}  // namespace corvantis::opencode
