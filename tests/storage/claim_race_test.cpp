// Many workers in several processes claim from one store at once: every task is claimed exactly once.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/process.h"
#include "storage/storage.h"
#include "testutil/log_capture.h"
#include "testutil/pg_server.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace {

using namespace corvantis;

constexpr int kTasks = 500;
constexpr int kProcesses = 2;
constexpr int kThreads = 8;

// bothWork: each process must get some of the tasks. Not asked of SQLite, whose busy wait backs
// off for up to 100 ms at a time, so one process's connections may take all 500 meanwhile.
void race(const std::string& target, bool bothWork) {
  testutil::TempDir barrier("race-barrier");
  auto ctx = base::Background();
  auto log = testutil::LogCapture::Install();  // the status lines of setting up
  {
    auto store = storage::Open(ctx, target);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    for (int i = 0; i < kTasks; ++i) {
      storage::Task t;
      t.ChatID = "race";
      ASSERT_TRUE((*store)->CreateTask(ctx, t).has_value());
      for (const char* s : {"collecting", "ready", "approved"}) {
        t.Status = s;
        ASSERT_FALSE((*store)->UpdateTask(ctx, t));
      }
    }
    ASSERT_FALSE((*store)->Close());
  }
  log->Restore();

  std::vector<std::shared_ptr<base::Process>> procs;
  for (int p = 0; p < kProcesses; ++p) {
    base::ProcessOptions launch;
    launch.program = CORVANTIS_CLAIMER;
    launch.args = {target, std::to_string(kThreads), "proc" + std::to_string(p), barrier.String()};
    auto proc = base::Process::Start(launch);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    procs.push_back(*proc);
  }
  // Every connection of both processes is open before the first claim.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (int p = 0; p < kProcesses; ++p) {
      if (!std::filesystem::exists(barrier.Path() / ("ready-proc" + std::to_string(p)))) return false;
    }
    return true;
  }, std::chrono::seconds(60)));
  barrier.Write("go", "");
  std::map<int64_t, int> claims;
  std::vector<int> perProcess;
  for (auto& proc : procs) {
    auto out = proc->WaitTakingOutput();
    ASSERT_EQ(out.exitCode, 0) << out.output;
    std::istringstream in(out.output);
    int64_t id = 0;
    int n = 0;
    while (in >> id) {
      ++claims[id];
      ++n;
    }
    perProcess.push_back(n);
  }
  ASSERT_EQ(claims.size(), static_cast<size_t>(kTasks));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << "task " << id;
  if (bothWork) {
    for (int n : perProcess) EXPECT_GT(n, 0);
  }
}

TEST(ClaimRace, SQLiteTwoProcessesEightThreadsEach) {
  testutil::TempDir dir("race");
  race((dir.Path() / "tasks.db").string(), false);
}

TEST(ClaimRace, PostgresTwoProcessesEightThreadsEach) {
  CORVANTIS_PG_SERVER_OR_SKIP(pg);
  race(pg->NewDatabase(), true);
}

}  // namespace
