// Approval to "running" in a team on PostgreSQL: a front end stores the approval, the worker of
// another process (its own connection and listener) is woken by the store's notification, claims
// the task and stores "running", and the front end sees that through its own listener. The
// worker's timed poll is 60 s here, as in a team, so only the wake-up can make it quick (goal:
// under 100 ms). The median and 95th percentile are printed as counters and on a line of their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/log.h"
#include "events/relay.h"
#include "events/store.h"
#include "storage/storage.h"
#include "testutil/pg_server.h"
#include "testutil/temp_dir.h"
#include "worker/worker.h"

namespace {

using namespace corvantis;
using Clock = std::chrono::steady_clock;

// Agents answer at once (the clone from a closed port fails the run before any dev run; its
// post-mortem is the only agent run).
class InstantRunner : public opencode::OpenCodeRunner {
 public:
  base::Result<opencode::Result> Run(const base::ContextPtr&, const std::string&, const std::string&,
                                     const std::string&, const std::string&) override {
    return opencode::Result{opencode::RunEnd::Answered, "ok", ""};
  }
  base::Result<std::string> SessionMessages(const base::ContextPtr&, const std::string&, const std::string&) override {
    return std::string();
  }
};

class Discard : public base::LogOutput {
 public:
  void Write(std::string_view) override {}
};

// The front end's view: which tasks it has seen become "running".
class RunningSeen : public events::Publisher {
 public:
  void Publish(events::Event ev) override {
    auto* e = std::get_if<events::TaskStatusChanged>(&ev);
    if (!e) return;
    std::lock_guard lk(mu_);
    if (e->To == model::StatusRunning) running_.insert(e->ID);
    if (e->To == model::StatusFailed) ended_.insert(e->ID);
    cv_.notify_all();
  }
  bool WaitRunning(int64_t id, std::chrono::seconds limit) { return wait(running_, id, limit); }
  bool WaitEnded(int64_t id, std::chrono::seconds limit) { return wait(ended_, id, limit); }

 private:
  bool wait(const std::set<int64_t>& in, int64_t id, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return in.count(id) > 0; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int64_t> running_, ended_;
};

void BM_ApprovalToRunning(benchmark::State& state) {
  std::string why;
  auto* pg = testutil::PgServer::Get(&why);
  if (!pg) {
    state.SkipWithError(why.c_str());
    return;
  }
  base::SetLogOutput(std::make_shared<Discard>());  // the runs' failure lines are not what is measured
  const std::string url = pg->NewDatabase();
  auto ctx = base::Background();
  auto front = storage::Open(ctx, url);
  auto back = storage::Open(ctx, url);
  if (!front || !back) {
    state.SkipWithError("store did not open");
    return;
  }
  testutil::TempDir worktree("team-bench");
  worker::Options o;
  o.Store = events::NewStore(*back, nullptr);
  o.Runner = std::make_shared<InstantRunner>();
  o.Worktree = worktree.String();
  o.GitBaseURL = "http://127.0.0.1:1";
  o.Interval = std::chrono::seconds(60);
  worker::Worker w(std::move(o));
  events::Relay workerSide(url, *back, nullptr, {[&w] { w.Wake(); }, {}});
  auto seen = std::make_shared<RunningSeen>();
  events::Relay frontSide(url, *front, seen, {});
  auto [runCtx, stop] = base::WithCancel(ctx);
  workerSide.Start(runCtx);
  frontSide.Start(runCtx);
  w.Start(runCtx);

  std::vector<double> ms;
  for (auto _ : state) {
    storage::Task t;
    t.ChatID = "bench";
    t.Repos = {"api"};
    (void)(*front)->CreateTask(ctx, t);
    for (const char* s : {"collecting", "ready"}) {
      t.Status = s;
      (void)(*front)->UpdateTask(ctx, t);
    }
    t.Status = model::StatusApproved;
    auto start = Clock::now();
    (void)(*front)->UpdateTask(ctx, t);
    if (!seen->WaitRunning(t.ID, std::chrono::seconds(70))) {
      state.SkipWithError("the task never ran");
      break;
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Each approval finds a free slot: the run ends before the next one is measured.
    if (!seen->WaitEnded(t.ID, std::chrono::seconds(70))) {
      state.SkipWithError("the run never ended");
      break;
    }
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
  }
  stop();
  w.Shutdown(std::chrono::seconds(5));
  workerSide.Stop();
  frontSide.Stop();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["median_ms"] = median;
  state.counters["p95_ms"] = p95;
  std::printf("approval -> running over %zu tasks: median %.1f ms, p95 %.1f ms (goal < 100 ms)\n", ms.size(), median,
              p95);
}
BENCHMARK(BM_ApprovalToRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
