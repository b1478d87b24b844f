// What the pipeline itself costs for one task: from the run's claim of an approved task (its
// "running" status, just after the poll that picked it up) to the "success" notification, minus
// the time spent inside the (instant) agent runs. Beside it,
// the same git commands (fetch, reset, clean, checkout, diff, push) run directly, so the ratio
// shows how much the worker adds on top of git.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <variant>

#include "fixtures/git_http/git_http_server.h"
#include "base/log.h"
#include "events/event.h"
#include "storage/storage.h"
#include "worker/worker.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kToken = "bench-token";
// Passed as environment to each commit, so git needs no user configured on the machine.
const std::vector<std::string> kIdentity = {"GIT_AUTHOR_NAME=Bench", "GIT_AUTHOR_EMAIL=b@example.invalid",
                                            "GIT_COMMITTER_NAME=Bench", "GIT_COMMITTER_EMAIL=b@example.invalid"};

// The file holds its own name, so a name not used before always gives git something to commit.
// Both callers pass a fresh name for each task or iteration.
void commitFile(const fs::path& repo, const std::string& name) {
  std::ofstream(repo / name) << name << "\n";
  // The temporary stream above is already destroyed here, so the file is flushed and closed before
  // git reads it.
  fixtures::RunCmd({"git", "add", "-A"}, repo.string(), kIdentity);
  fixtures::RunCmd({"git", "commit", "-q", "-m", name}, repo.string(), kIdentity);
}

// Answers at once; the dev run commits one file, as an agent would. Its time is counted apart.
class InstantRunner : public opencode::OpenCodeRunner {
 public:
  explicit InstantRunner(fs::path worktree) : worktree_(std::move(worktree)) {}
  base::Result<opencode::Result> Run(const base::ContextPtr&, const std::string& prompt, const std::string&,
                                     const std::string& agent, const std::string&) override {
    auto start = Clock::now();
    opencode::Result r{opencode::RunEnd::Answered, "ok", ""};
    if (agent == "dev") {
      // Takes the tag between "feat/" and the next space: a prompt with "feat/b3 " gives "b3",
      // hence the file b3.txt. The 5 is the length of "feat/".
      auto b = prompt.find("feat/");
      commitFile(worktree_ / "api", prompt.substr(b + 5, prompt.find(' ', b) - b - 5) + ".txt");
    } else if (agent == "reviewer") {
      // A pass with no issues, so the review gives the worker nothing to send back.
      r.Stdout = R"({"passed": true, "critical_issues": [], "solid_violations": [], "comments": []})";
    }
    // Adds up over all agent runs of a task; runOne sets it back to zero before the next one.
    agentNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return r;
  }
  base::Result<std::string> SessionMessages(const base::ContextPtr&, const std::string&, const std::string&) override {
    return std::string();
  }
  std::atomic<int64_t> agentNanos{0};

 private:
  fs::path worktree_;
};

// When each task was claimed by its run.
class ClaimClock : public events::Publisher {
 public:
  // Keeps only changes to running. A second one for the same task would replace the first and move
  // the start of its measurement.
  void Publish(events::Event ev) override {
    auto* ch = std::get_if<events::TaskStatusChanged>(&ev);
    if (!ch || ch->To != model::StatusRunning) return;
    std::lock_guard lk(mu_);
    claimed_[ch->ID] = Clock::now();
  }
  // Throws if the task was never seen running, so ask only after its final notification.
  Clock::time_point ClaimedAt(int64_t id) {
    std::lock_guard lk(mu_);
    return claimed_.at(id);
  }

 private:
  std::mutex mu_;
  std::map<int64_t, Clock::time_point> claimed_;
};

// Turns the worker's messages into one completion signal. Text that neither ends in ": success"
// nor contains "failed" is progress and is passed over.
class DoneNotifier : public worker::Notifier {
 public:
  base::Error Notify(const base::ContextPtr&, int64_t taskID, const std::string&, const std::string& text) override {
    if (text.ends_with(": success") || text.find("failed") != std::string::npos) {
      std::lock_guard lk(mu);
      // All fields change under the lock, so a waiter that sees its task in done also sees the ok
      // and doneAt that belong to it.
      doneAt = Clock::now();
      ok = text.ends_with(": success");
      done = taskID;
      cv.notify_all();
    }
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t done = 0;
  bool ok = false;
  Clock::time_point doneAt;
};

struct Env {
  fs::path root;
  std::shared_ptr<storage::Storage> store;
  std::unique_ptr<fixtures::GitHttpServer> server;
  Env() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/worker_bench_XXXXXX";
    root = mkdtemp(tmpl);
    store = *storage::Open(base::Background(), (root / "db.sqlite").string());
    server = std::make_unique<fixtures::GitHttpServer>((root / "remote").string(), kToken);
    server->Start();
    server->CreateRepo("api", {{"README.md", "bench\n"}});
  }
  ~Env() {
    // Server and store both keep their files beneath root, so they are shut down before the
    // directory is removed.
    server->Stop();
    (void)store->Close();
    fs::remove_all(root);
  }
};

// Mean seconds per task or iteration, left by the two benchmarks for main to compare. Zero means
// there is no figure.
double gPipeline = 0, gDirect = 0;

void BM_PipelineOverhead(benchmark::State& state) {
  Env env;
  // Must be the worker's own worktree path: the runner commits in its "api" folder, where the
  // worker expects the agent's changes.
  auto runner = std::make_shared<InstantRunner>(env.root / "worktree");
  auto notifier = std::make_shared<DoneNotifier>();
  worker::Options o;
  o.Store = events::NewStore(env.store);
  o.Runner = runner;
  o.Worktree = (env.root / "worktree").string();
  o.GitBaseURL = env.server->BaseURL();
  o.GitToken = kToken;
  o.Notify = notifier;
  auto claims = std::make_shared<ClaimClock>();
  o.Events = claims;
  // A short poll keeps the benchmark quick; the wait itself is not measured, since the clock
  // starts at the claim.
  o.Interval = std::chrono::milliseconds(2);
  // Declared after env, so it is destroyed first, while the server, store and directory it uses
  // still exist.
  worker::Worker w(std::move(o));
  w.Start(base::Background());

  // Shared by the warm-up and the measured tasks, so tags never repeat: b1 warms up, b2 is the
  // first one timed.
  int n = 0;
  // One task from approval to the "success" notification; returns the seconds the pipeline
  // itself spent, or a negative value when the task failed.
  auto runOne = [&]() -> double {
    storage::Task t;
    t.ChatID = "bench";
    t.Repos = {"api"};
    t.TaskTag = std::string("b").append(std::to_string(++n));
    (void)env.store->CreateTask(base::Background(), t);
    for (const char* s : {"collecting", "ready"}) {
      t.Status = s;
      (void)env.store->UpdateTask(base::Background(), t);
    }
    // Reset before approval: once approved, the task may start at any moment, and a later reset
    // would wipe agent time already counted.
    runner->agentNanos = 0;
    t.Status = "approved";
    (void)env.store->UpdateTask(base::Background(), t);
    std::unique_lock lk(notifier->mu);
    // Testing the task's ID covers a notification that came before this wait began, and ignores
    // one left from an earlier task.
    notifier->cv.wait(lk, [&] { return notifier->done == t.ID; });
    if (!notifier->ok) return -1;
    // The wait for the next poll is not the pipeline's cost.
    auto overhead = notifier->doneAt - claims->ClaimedAt(t.ID) - std::chrono::nanoseconds(runner->agentNanos.load());
    // If the notification comes 90 ms after the claim and the agents took 60 ms, this returns
    // 0.03.
    return std::chrono::duration<double>(overhead).count();
  };
  // After an error here the loop below runs no iteration, so measured stays 0 and gPipeline
  // becomes 0.
  if (runOne() < 0) state.SkipWithError("warm-up task failed");  // the one-time clone
  int measured = 0;
  double total = 0;
  for (auto _ : state) {
    double secs = runOne();
    if (secs < 0) {
      state.SkipWithError("task failed");
      // SkipWithError does not leave the loop by itself. The failed task is not added to the mean.
      break;
    }
    total += secs;
    ++measured;
    state.SetIterationTime(secs);
  }
  gPipeline = measured ? total / measured : 0;
  state.counters["overhead_ms"] = gPipeline * 1000;
}

// The baseline for the pipeline: the clone stays outside the loop, as the warm-up does there, and
// the commit is subtracted as agent time.
void BM_DirectGit(benchmark::State& state) {
  Env env;
  fs::path dir = env.root / "direct";
  std::string url = env.server->BaseURL() + "/api.git";
  // Configuration through the environment sends the token with each command given this list,
  // without storing it in the clone. With prompts off, a refused login fails instead of waiting
  // for input.
  std::vector<std::string> auth = {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.extraHeader",
                                   std::string("GIT_CONFIG_VALUE_0=Authorization: Bearer ") + kToken};
  fixtures::RunCmd({"git", "clone", "-q", url, dir.string()}, "", auth);
  int n = 0;
  double total = 0;
  for (auto _ : state) {
    // Each iteration restarts from origin/main, so pushing to a branch used before would be
    // refused as not a fast-forward. A new name avoids that.
    std::string branch = std::string("feat/d").append(std::to_string(++n));
    auto start = Clock::now();
    fixtures::RunCmd({"git", "fetch", "origin"}, dir.string(), auth);
    fixtures::RunCmd({"git", "reset", "--hard"}, dir.string());
    fixtures::RunCmd({"git", "clean", "-fd"}, dir.string());
    fixtures::RunCmd({"git", "checkout", "-B", branch, "origin/main"}, dir.string());
    auto agentStart = Clock::now();
    commitFile(dir, std::string("d").append(std::to_string(n)).append(".txt"));
    auto agentEnd = Clock::now();
    // Three dots compare with the merge base, so the diff shows just this iteration's commit.
    fixtures::RunCmd({"git", "diff", "origin/main..." + branch}, dir.string());
    auto r = fixtures::RunCmd({"git", "push", "origin", "HEAD:" + branch}, dir.string(), auth);
    if (r.exitCode != 0) state.SkipWithError("push failed");
    double secs = std::chrono::duration<double>((Clock::now() - start) - (agentEnd - agentStart)).count();
    total += secs;
    state.SetIterationTime(secs);
  }
  gDirect = total / n;
  state.counters["git_ms"] = gDirect * 1000;
}

// Manual time makes the reported figure the one given to SetIterationTime, not the whole loop's
// wall time. The count is fixed at 20, plus the warm-up task.
BENCHMARK(BM_PipelineOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DirectGit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// Log lines are formatted as in production but not printed.
class Discard : public corvantis::base::LogOutput {
 public:
  void Write(std::string_view) override {}
};

int main(int argc, char** argv) {
  corvantis::base::SetLogOutput(std::make_shared<Discard>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Either figure is zero when its benchmark was filtered out or failed early, and then there is
  // no ratio to print.
  if (gPipeline > 0 && gDirect > 0) {
    std::printf("pipeline overhead %.1f ms, same git commands directly %.1f ms, ratio %.2f\n", gPipeline * 1000,
                gDirect * 1000, gPipeline / gDirect);
  }
  return 0;
}
