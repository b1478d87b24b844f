// The window's reads on their own thread: asks made while a read runs are coalesced, answers
// collect until taken with one wake-up per take, a history asked for is not lost to a later
// plain read, and the store's extra state lines come along.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "storage/store_fixture.h"
#include "testutil/wait.h"
#include "ui/db_store.h"
#include "ui/store_loader.h"

namespace corvantis::ui {
namespace {

// The real store, with a gate that holds the first list read and a count of list reads.
class GatedStore : public DBStore {
 public:
  using DBStore::DBStore;
  base::Result<std::vector<storage::Task>> ListTasks(const base::ContextPtr& ctx) override {
    {
      std::unique_lock lk(mu);
      ++lists;
      entered.notify_all();
      cv.wait(lk, [&] { return open; });
    }
    return DBStore::ListTasks(ctx);
  }
  std::vector<std::string> StateLines(const base::ContextPtr&, const storage::Task& task,
                                       const std::vector<storage::Trace>& traces) override {
    return {"runs of " + task.Title + ": " + std::to_string(traces.size())};
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv, entered;
  bool open = false;
  int lists = 0;
};

class StoreLoaderTest : public storetest::StoreTest {};

TEST_F(StoreLoaderTest, AsksAreCoalescedAndAnswersWakeOncePerTake) {
  auto a = NewTask("1", "A");
  auto store = std::make_shared<GatedStore>(store_);
  std::atomic<int> wakes{0};
  StoreLoader loader(store, [&] { ++wakes; });

  loader.LoadList();
  {
    std::unique_lock lk(store->mu);
    ASSERT_TRUE(store->entered.wait_for(lk, std::chrono::seconds(10), [&] { return store->lists == 1; }));
  }
  // While the first read is held: three more list asks and the same task thrice.
  loader.LoadList();
  loader.LoadList();
  loader.LoadList();
  loader.LoadTask(a.ID, true);
  loader.LoadTask(a.ID, false);
  loader.LoadTask(a.ID + 100, false);
  store->Open();
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard lk(store->mu);
    return store->lists == 2 && wakes.load() == 1;
  }));
  StoreLoader::Answers all;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto got = loader.Take();
    if (got.List) all.List = std::move(got.List);
    for (auto& t : got.Tasks) all.Tasks.push_back(std::move(t));
    return all.List && all.Tasks.size() >= 2;
  }));
  ASSERT_TRUE(all.List->has_value());
  EXPECT_EQ((*all.List)->size(), 1u);
  ASSERT_EQ(all.Tasks.size(), 2u);
  EXPECT_EQ(all.Tasks[0].ID, a.ID);
  EXPECT_TRUE(all.Tasks[0].Found);
  EXPECT_TRUE(all.Tasks[0].History.has_value());
  EXPECT_EQ(all.Tasks[0].Extra, std::vector<std::string>{"runs of A: 0"});
  EXPECT_FALSE(all.Tasks[1].Found);
  {
    std::lock_guard lk(store->mu);
    EXPECT_EQ(store->lists, 2);
  }
  // Taken: the next answer wakes again.
  const int before = wakes.load();
  loader.LoadTask(a.ID, false);
  ASSERT_TRUE(testutil::WaitUntil([&] { return wakes.load() == before + 1; }));
  auto next = loader.Take();
  ASSERT_EQ(next.Tasks.size(), 1u);
  EXPECT_FALSE(next.Tasks[0].History.has_value());
}

// The state panel's extra lines from the task store: what each run spent, a repeated agent
// numbered, runs that spent nothing left out, and the task's total last.
TEST_F(StoreLoaderTest, StoreStateLinesTellWhatEachRunAndTheTaskSpent) {
  auto a = NewTask("1", "A");
  auto store = NewDBStore(store_);
  auto append = [&](const std::string& agent, const model::Usage& u) {
    storage::Trace t;
    t.TaskID = a.ID;
    t.Agent = agent;
    EXPECT_TRUE(store_->AppendTrace(ctx_, t).has_value());
    if (!u.Empty()) {
      EXPECT_FALSE(store_->UpdateTraceUsage(ctx_, t.ID, u));
    }
  };
  EXPECT_EQ(store->StateLines(ctx_, a, *store_->GetTraces(ctx_, a.ID)), std::vector<std::string>{});

  append("analyst", {100, 10, 0, 0, 0, 0.01});
  append("dev", {1200, 300, 45, 7000, 0, 0.126});
  append("reviewer", {});
  append("reviewer", {50, 5, 0, 0, 0, 0.5});
  EXPECT_EQ(store->StateLines(ctx_, a, *store_->GetTraces(ctx_, a.ID)),
            (std::vector<std::string>{
                "Расход analyst: $0.01 · токены: 100 вход, 10 выход",
                "Расход dev: $0.13 · токены: 1200 вход, 345 выход, из кэша 7000",
                "Расход reviewer 2: $0.50 · токены: 50 вход, 5 выход",
                "Расход: $0.64 · токены: 1350 вход, 360 выход, из кэша 7000",
            }));

  // The last review's verdict per acceptance criterion closes them.
  storage::Trace review{.TaskID = a.ID, .Agent = "reviewer"};
  ASSERT_TRUE(store_->AppendTrace(ctx_, review).has_value());
  ASSERT_FALSE(store_->SetTraceCriteria(ctx_, review.ID, {{1, "есть тест", true, true, ""}, {2, "README", false, true, "нет"}}));
  // The pull requests come before them, then the last round of the repository's checks.
  ASSERT_FALSE(store_->PutPullRequest(ctx_, a.ID, {"team/api", "https://h/team/api/pulls/1", "", 1}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, a.ID, {"team/web", "", "gitea: host unreachable", 1}));
  for (const char* out : {"❌ tests — exit status 1 (2 с)\n\n=== tests ===\nboom\n",
                          "✅ tests (3 с)\n✅ lint (<1 с)\n\n=== tests (ok) ===\nfine\n"}) {
    storage::Trace checks{.TaskID = a.ID, .Agent = "checks"};
    ASSERT_TRUE(store_->AppendTrace(ctx_, checks).has_value());
    ASSERT_FALSE(store_->UpdateTraceOutput(ctx_, checks.ID, out));
  }
  auto lines = store->StateLines(ctx_, a, *store_->GetTraces(ctx_, a.ID));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 8, lines.end()),
            (std::vector<std::string>{"pull request: https://h/team/api/pulls/1",
                                      "pull request не создан: team/web: gitea: host unreachable",
                                      "Проверки (последний прогон):", "✅ tests (3 с)", "✅ lint (<1 с)",
                                      "Критерии приёмки (последнее ревью):", "✅ 1. есть тест", "❌ 2. README — нет"}));
}

}  // namespace
}  // namespace corvantis::ui
