/*
 * Runs a repository's check as a confined shell command and words the outcome for people, prompts
 * and traces. CheckRunner::Run fills a CheckResult, with an OutputTail gathering the output while
 * the process runs. The text functions then only read that result: checkLine gives the one-line
 * form that the review line and the trace reuse, and endingOf gives the reason for a failure.
 * OutputTail guards its buffer with a mutex, as chunks may arrive on another thread.
 */
#include "worker/checks.h"

#include "base/duration.h"
#include "base/format.h"
#include "base/process.h"
#include "base/text.h"

namespace corvantis::worker {

namespace {

// "10m" rather than "10m0s": as a person writes a deadline.
std::string shortDuration(std::chrono::nanoseconds d) {
  std::string s = base::FormatDuration(d);
  for (std::string_view zero : {"0s", "0m"}) {
    // Seconds go before minutes, so "1h0m0s" becomes "1h0m" and then "1h". The character before
    // the zero must not be a digit, or "1m30s" would turn into "1m3". The length test leaves "0s"
    // and "10m" whole.
    if (s.size() > zero.size() + 1 && s.ends_with(zero) && !std::isdigit(static_cast<unsigned char>(s[s.size() - 3]))) {
      s.resize(s.size() - zero.size());
    }
  }
  return s;
}

// Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2. Anything below a second is shown
// as "<1 с" and never as 0.
std::string tookText(std::chrono::milliseconds took) {
  if (took < std::chrono::seconds(1)) return "<1 с";
  return base::Format("{} с", (took.count() + 500) / 1000);
}

std::string labelOf(const CheckResult& r, WithRepo withRepo) {
  return withRepo ? r.Check.Repo + ": " + r.Check.Def.Name : r.Check.Def.Name;
}

// How it ended, when not well.
std::string endingOf(const CheckResult& r) {
  // The order matters: a check that was not run or was timed out still has exit code 0 and signal
  // 0, so the exit text is asked for last.
  if (!r.Failure.empty()) return "не запущена: " + r.Failure;
  if (r.TimedOut) return base::Format("превышено время ({})", shortDuration(r.Timeout));
  return base::ExitText(r.ExitCode, r.Signal);
}

}  // namespace

void OutputTail::Take(std::string_view chunk) {
  std::lock_guard lk(mu_);
  // A chunk that fills the cap by itself replaces the buffer. With a cap of 10, 4 bytes held and
  // 12 arriving, 6 are counted as dropped.
  if (chunk.size() >= cap_) {
    dropped_ += buf_.size() + chunk.size() - cap_;
    buf_.assign(chunk.substr(chunk.size() - cap_));
    return;
  }
  buf_.append(chunk);
  // Trimmed in steps of at least cap_, so each byte is moved a bounded number of times.
  if (buf_.size() >= 2 * cap_) {
    dropped_ += buf_.size() - cap_;
    buf_.erase(0, buf_.size() - cap_);
  }
}

// Between trims the buffer may hold nearly twice cap_, so the surplus is hidden here without
// changing the buffer.
std::string OutputTail::Text() const {
  std::lock_guard lk(mu_);
  std::string_view kept(buf_);
  if (kept.size() > cap_) kept.remove_prefix(kept.size() - cap_);
  // A cut can fall inside a character. Up to three leading continuation bytes are skipped, the
  // most a UTF-8 character can have, so output that is not UTF-8 loses no more than that. Uncut
  // output is left as it came.
  if (dropped_ > 0 || kept.size() < buf_.size()) {
    size_t i = 0;
    while (i < kept.size() && i < 3 && (static_cast<unsigned char>(kept[i]) & 0xC0) == 0x80) ++i;
    kept.remove_prefix(i);
  }
  return std::string(kept);
}

// The second test covers a buffer above cap_ that has not been trimmed yet: dropped_ is still 0,
// but Text already leaves out its start.
bool OutputTail::Cut() const {
  std::lock_guard lk(mu_);
  return dropped_ > 0 || buf_.size() > cap_;
}

CheckResult CheckRunner::Run(const base::ContextPtr& ctx, const RepoCheck& check, const std::string& checkout) const {
  CheckResult r;
  r.Check = check;
  // A timeout of zero or less in the definition means none was named, and the runner's own
  // applies.
  r.Timeout = check.Def.Timeout.Nanoseconds() > 0 ? check.Def.Timeout.Duration() : timeout_;
  base::ProcessOptions launch{.program = "/bin/sh", .args = {"-c", check.Def.Run}};
  opencode::ConfinedCommand held;
  // A check that cannot be confined is not run at all; the reason is returned as its Failure.
  if (auto err = opencode::ConfineCommand(sb_, withheld_, checkout, launch, held)) {
    r.Failure = err.Message();
    return r;
  }
  auto tail = std::make_shared<OutputTail>(kCheckTailBytes);
  launch.output = base::OutputMode::Sink;
  // The sink shares ownership of the tail, so the buffer lives as long as any copy of the sink.
  launch.sink = [tail](std::string_view chunk) { tail->Take(chunk); };
  auto [deadline, cancel] = base::WithTimeout(ctx, r.Timeout);
  const auto began = std::chrono::steady_clock::now();
  auto out = base::Run(deadline, launch);
  cancel();
  r.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  r.Tail = tail->Text();
  r.Cut = tail->Cut();
  if (out) {
    r.ExitCode = out->exitCode;
    r.Signal = out->signal;
  } else if (!ctx->Done() && deadline->Done()) {
    r.TimedOut = true;
  } else {
    r.Failure = out.error().Message();
  }
  return r;
}

// The trace's result lines come from here and are read back by model::ChecksSummary, so a change
// of form must be made there too.
std::string checkLine(const CheckResult& r, WithRepo withRepo) {
  if (r.Passed()) return base::Format("✅ {} ({})", labelOf(r, withRepo), tookText(r.Took));
  return base::Format("❌ {} — {} ({})", labelOf(r, withRepo), endingOf(r), tookText(r.Took));
}

std::string checksReviewLine(const std::vector<CheckResult>& results, WithRepo withRepo) {
  std::string out = "Проверки:";
  for (size_t i = 0; i < results.size(); ++i) out += (i == 0 ? " " : ", ") + checkLine(results[i], withRepo);
  return out;
}

// Meant for a failed result only, since endingOf has no wording for success. The final newline is
// added when the output lacks one, so that text appended later starts on its own line.
std::string checksFeedbackText(const CheckResult& failed, WithRepo withRepo) {
  std::string out = base::Format(
      "⚠ ПРОВЕРКИ НЕ ПРОЙДЕНЫ: {} — {}.\nКоманда{}: {}\nИсправь код так, чтобы проверка проходила (саму проверку "
      "и .corvantis.yml не меняй: проверки берутся из основной ветки).\n",
      labelOf(failed, withRepo), endingOf(failed),
      withRepo ? base::Format(" (в репозитории {})", failed.Check.Repo) : std::string(), failed.Check.Def.Run);
  if (!failed.Tail.empty()) {
    out += failed.Cut ? "Конец вывода (начало обрезано):\n" : "Вывод:\n";
    out += failed.Tail;
    if (!failed.Tail.ends_with('\n')) out += '\n';
  }
  return out;
}

std::string checksTracePrompt(const std::vector<RepoCheck>& checks) {
  std::string out;
  for (const auto& c : checks) out += base::Format("[{}] {}: {}\n", c.Repo, c.Def.Name, c.Def.Run);
  return out;
}

// All result lines come before any output. Each block opens with a newline, which leaves the empty
// line that parts it from what precedes it.
std::string checksTraceOutput(const std::vector<CheckResult>& results, WithRepo withRepo) {
  std::string out;
  for (const auto& r : results) out += checkLine(r, withRepo) + "\n";
  for (const auto& r : results) {
    out += base::Format("\n=== {} ({}) ===\n", labelOf(r, withRepo), r.Passed() ? "ok" : endingOf(r));
    if (r.Cut) out += "(вывод обрезан)\n";
    out += r.Tail;
    if (!r.Tail.empty() && !r.Tail.ends_with('\n')) out += '\n';
  }
  return out;
}

}  // namespace corvantis::worker
