// One process of a team leads at a time; when it dies, another takes over within seconds.
#include <gtest/gtest.h>

#include <thread>

#include "base/process.h"
#include "storage/leader.h"
#include "testutil/log_capture.h"
#include "testutil/pg_server.h"
#include "testutil/wait.h"

namespace {

using namespace corvantis;

constexpr storage::LeaderLock::Options kQuick{std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
// Takeover is asked of the contender within this: the lock is asked for every Retry.
constexpr auto kTakeover = std::chrono::seconds(10);

base::Result<base::ContextPtr> acquireWithin(storage::LeaderLock& lock, std::chrono::milliseconds limit) {
  auto [ctx, end] = base::WithTimeout(base::Background(), limit);
  auto got = lock.Acquire(ctx);
  if (!got) end();
  return got;  // a lead context stays alive until the lock is lost or given up, or limit passes
}

TEST(Leader, AnotherProcessTakesOverWhenTheLeaderIsKilled) {
  auto log = testutil::LogCapture::Install();
  CORVANTIS_PG_SERVER_OR_SKIP(pg);
  const std::string url = pg->NewDatabase();
  base::ProcessOptions launch;
  launch.program = CORVANTIS_LEADER;
  launch.args = {url};
  launch.endWithUs = true;
  auto leader = base::Process::Start(launch);
  ASSERT_TRUE(leader.has_value()) << leader.error().Message();
  ASSERT_TRUE(testutil::WaitUntil([&] { return (*leader)->Output().find("leading") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << (*leader)->Output();

  storage::LeaderLock lock(url, storage::kTelegramLeaderKey, kQuick);
  auto early = acquireWithin(lock, std::chrono::milliseconds(700));
  ASSERT_FALSE(early.has_value()) << "two leaders at once";
  EXPECT_TRUE(base::Is(early.error(), base::ErrDeadlineExceeded)) << early.error().Message();

  (*leader)->Kill();
  auto lead = acquireWithin(lock, std::chrono::duration_cast<std::chrono::milliseconds>(kTakeover));
  ASSERT_TRUE(lead.has_value()) << lead.error().Message();
  EXPECT_FALSE((*lead)->Done());
  (*leader)->Wait();
  log->Restore();
}

TEST(Leader, ALeaderWhoseConnectionIsCutStopsLeadingAndTheOtherTakesOver) {
  auto log = testutil::LogCapture::Install();
  CORVANTIS_PG_SERVER_OR_SKIP(pg);
  const std::string url = pg->NewDatabase();
  storage::LeaderLock first(url, storage::kTelegramLeaderKey, kQuick), second(url, storage::kTelegramLeaderKey, kQuick);
  auto lead1 = acquireWithin(first, std::chrono::seconds(10));
  ASSERT_TRUE(lead1.has_value()) << lead1.error().Message();

  base::Result<base::ContextPtr> lead2 = base::Fail(base::Error::New("not yet"));
  std::thread contender([&] { lead2 = acquireWithin(second, std::chrono::seconds(20)); });
  EXPECT_FALSE((*lead1)->Done());

  // What a dead process looks like to the server: its session ends.
  EXPECT_EQ(pg->Query("SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' AND granted",
                      url),
            "1");
  EXPECT_TRUE(testutil::WaitUntil([&] { return (*lead1)->Done(); }, kTakeover));
  contender.join();
  ASSERT_TRUE(lead2.has_value()) << lead2.error().Message();
  EXPECT_FALSE((*lead2)->Done());
  EXPECT_NE(log->Text().find("storage: leader lock lost"), std::string::npos) << log->Text();

  // Given up, the lock is free for the first one again.
  second.Release();
  EXPECT_TRUE((*lead2)->Done());
  EXPECT_TRUE(acquireWithin(first, std::chrono::seconds(10)).has_value());
  log->Restore();
}

}  // namespace
