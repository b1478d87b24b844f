#pragma once
// A repository's own checks (tests, linters) after each dev round, before the reviewer: the
// list read from the task's base, each check run in the checkout confined as the task's dev
// server is, with its own deadline and a bounded tail of its output; and the texts that carry
// the results to the dev, the reviewer, the trace and the owner.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "opencode/confine.h"

namespace corvantis::worker {

inline constexpr std::string_view kChecksFile = ".corvantis.yml";
// Bytes of a check's output that are kept: its end, where a failure is told.
inline constexpr size_t kCheckTailBytes = 64 * 1024;

// The last bytes of a stream; memory stays flat however much comes. Safe across threads.
class OutputTail {
 public:
  explicit OutputTail(size_t cap) : cap_(cap) {}
  void Take(std::string_view chunk);
  // The kept bytes, from the first whole UTF-8 character on.
  std::string Text() const;
  // Whether anything came before what is kept.
  bool Cut() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::string buf_;
  size_t dropped_ = 0;
};

struct RepoCheck {
  std::string Repo;
  config::CheckDef Def;
};

struct CheckResult {
  RepoCheck Check;
  std::chrono::nanoseconds Timeout{};
  int ExitCode = 0;
  int Signal = 0;
  bool TimedOut = false;
  std::string Failure;  // it could not be run: why
  std::chrono::milliseconds Took{};
  std::string Tail;  // at most kCheckTailBytes of its output
  bool Cut = false;  // the output was longer than Tail

  bool Passed() const { return Failure.empty() && !TimedOut && ExitCode == 0 && Signal == 0; }
};

class CheckRunner {
 public:
  // withheld: our secrets' variable names (beside opencode::kWithheldAlways); timeout: the
  // deadline of a check that names none.
  CheckRunner(opencode::SandboxOptions sb, std::vector<std::string> withheld, std::chrono::nanoseconds timeout)
      : sb_(std::move(sb)), withheld_(opencode::WithheldNames(withheld)), timeout_(timeout) {}

  // Runs the check with `sh -c` in checkout. Past its deadline it is killed with everything it
  // started. A ctx that ends cuts it too; Failure then says so.
  CheckResult Run(const base::ContextPtr& ctx, const RepoCheck& check, const std::string& checkout) const;

 private:
  opencode::SandboxOptions sb_;
  std::vector<std::string> withheld_;
  std::chrono::nanoseconds timeout_;
};

// Whether results of several repositories are shown: then each name carries its repository.
using WithRepo = bool;

// "✅ tests (12 с)" or "❌ lint — exit status 1 (3 с)": one line per result.
std::string checkLine(const CheckResult& r, WithRepo withRepo);
// "Проверки: ✅ tests (12 с), ✅ lint (3 с)", for the reviewer's prompt.
std::string checksReviewLine(const std::vector<CheckResult>& results, WithRepo withRepo);
// The block the next dev prompt gets for a failed check: its command and the tail of its output.
std::string checksFeedbackText(const CheckResult& failed, WithRepo withRepo);
// The trace of a round: the commands ...
std::string checksTracePrompt(const std::vector<RepoCheck>& checks);
// ... and what came of them: the result lines, an empty line, then each check's tail.
// (model::ChecksSummary reads the result lines back.)
std::string checksTraceOutput(const std::vector<CheckResult>& results, WithRepo withRepo);

}  // namespace corvantis::worker
