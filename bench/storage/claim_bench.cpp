// Claims per second with 16 claimers at once, each on its own connection, from one store of
// approved tasks (goal on PostgreSQL: 1 000/s or more on a 2-core machine).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"
#include "storage/storage.h"
#include "testutil/log_capture.h"
#include "testutil/pg_server.h"
#include "testutil/temp_dir.h"

namespace {

using namespace corvantis;

constexpr int kClaimers = 16;
// One iteration drains the whole store, so 16 claimers take about 250 tasks each on average.
constexpr int kTasks = 4000;

// Fills target with kTasks approved tasks through the store itself.
bool fill(const std::string& target, benchmark::State& state) {
  auto ctx = base::Background();
  auto s = storage::Open(ctx, target);
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return false;
  }
  auto log = testutil::LogCapture::Install();  // the status lines
  // Puts the log back before reporting, so an early return does not leave the capture installed.
  auto failed = [&](const base::Error& err) {
    log->Restore();
    state.SkipWithError(err.Message().c_str());
    return false;
  };
  for (int i = 0; i < kTasks; ++i) {
    storage::Task t;
    t.ChatID = "bench";
    if (auto made = (*s)->CreateTask(ctx, t); !made) return failed(made.error());
    // The same task is walked through the statuses one update at a time, so a fill costs 4000
    // creates and 12000 updates.
    for (const char* st : {"collecting", "ready", "approved"}) {
      t.Status = st;
      if (auto err = (*s)->UpdateTask(ctx, t)) return failed(err);
    }
  }
  log->Restore();
  if (auto err = (*s)->Close()) return failed(err);
  return true;
}

// Claiming uses the tasks up, so newStore must name a fresh, empty target on each call. The
// filling and the opening of connections stay outside the measured time.
void claimAll(benchmark::State& state, const std::function<std::string()>& newStore) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = newStore();
    // fill has already recorded the error in state, which is what allows leaving the loop early.
    if (!fill(target, state)) return;
    std::vector<std::shared_ptr<storage::Storage>> stores;
    for (int i = 0; i < kClaimers; ++i) {
      auto s = storage::Open(base::Background(), target);
      if (!s) {
        state.SkipWithError(s.error().Message().c_str());
        return;
      }
      stores.push_back(*s);
    }
    std::atomic<int> claimed{0};
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < kClaimers; ++i) {
      // i is captured by value because the loop changes it while earlier threads run; stores is
      // shared but not altered until they are joined.
      ts.emplace_back([&, i] {
        const std::string owner = "bench-" + std::to_string(i);
        for (;;) {
          auto c = stores[i]->ClaimTask(base::Background(), owner, std::chrono::seconds(60));
          // A thread stops at its first empty or failed claim, so the claimed counter equals
          // kTasks only when the whole store was drained.
          if (!c || !c->has_value()) return;
          ++claimed;
        }
      });
    }
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    // 4000 claims in 2 s give 2000. Each iteration overwrites the counters, so the last one's
    // values are reported.
    state.counters["claims_per_s"] = claimed.load() / secs;
    state.counters["claimed"] = claimed.load();
    for (auto& s : stores) (void)s->Close();
  }
}

void BM_Claims16_Postgres(benchmark::State& state) {
  std::string why;
  auto* pg = testutil::PgServer::Get(&why);
  if (!pg) {
    state.SkipWithError(why.c_str());
    return;
  }
  claimAll(state, [pg] { return pg->NewDatabase(); });
}

void BM_Claims16_SQLite(benchmark::State& state) {
  testutil::TempDir dir("claim-bench");
  int n = 0;
  // n lives outside the lambda, so successive iterations get s1.db, s2.db and so on.
  claimAll(state, [&] { return (dir.Path() / ("s" + std::to_string(++n) + ".db")).string(); });
}

BENCHMARK(BM_Claims16_Postgres)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Claims16_SQLite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
