// The outbox in a team: whichever process leads the Telegram channel sends what waits, each
// message once, and a leader that dies hands the rest to the next without losing or doubling any.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "app/outbox.h"
#include "events/relay.h"
#include "fake_telegram.h"
#include "storage/leader.h"
#include "telegram/telegram.h"
#include "testutil/log_capture.h"
#include "testutil/pg_server.h"
#include "testutil/wait.h"

namespace {

using namespace corvantis;

constexpr char kOwner[] = "42";

// One process of the team as far as the outbox goes: its store, its bot client, the leader lock
// and the loop that sends while it leads.
class Member {
 public:
  Member(const std::string& url, const fixtures::FakeTelegram& bot) {
    auto s = storage::Open(base::Background(), url);
    EXPECT_TRUE(s.has_value());
    store_ = *s;
    tg_ = telegram::New(bot.Token(), kOwner, std::chrono::seconds(1), bot.BaseURL());
    pump_ = std::make_unique<app::OutboxPump>(
        store_, [](const storage::OutboxMsg& m) { return m.ChatID == kOwner; },
        [this](const base::ContextPtr& ctx, const storage::OutboxMsg& m) {
          return tg_->Send(ctx, std::string("tg://") + kOwner, chat::Message{m.Text, {}, {}});
        });
    relay_ = std::make_unique<events::Relay>(url, store_, nullptr,
                                             events::Relay::Hooks{{}, [this] { pump_->Wake(); }});
    lock_ = std::make_unique<storage::LeaderLock>(
        url, storage::kTelegramLeaderKey,
        storage::LeaderLock::Options{std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  }
  ~Member() {
    stop_();
    if (thread_.joinable()) thread_.join();
    relay_->Stop();
    lock_->Release();
    (void)store_->Close();
  }

  void Start() {
    relay_->Start(ctx_);
    // Leads once: the one whose lead is cut plays a process that died.
    thread_ = std::thread([this] {
      auto lead = lock_->Acquire(ctx_);
      if (!lead) return;
      ++leads_;
      pump_->Run(*lead, [this] { return lock_->Confirm(); });
      lock_->Release();
    });
  }
  int Leads() const { return leads_; }

 private:
  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<telegram::Channel> tg_;
  std::unique_ptr<app::OutboxPump> pump_;
  std::unique_ptr<events::Relay> relay_;
  std::unique_ptr<storage::LeaderLock> lock_;
  std::pair<base::ContextPtr, base::CancelFunc> run_ = base::WithCancel(base::Background());
  const base::ContextPtr& ctx_ = run_.first;
  const base::CancelFunc& stop_ = run_.second;
  std::atomic<int> leads_{0};
  std::thread thread_;
};

std::vector<std::string> sentTexts(const fixtures::FakeTelegram& bot) {
  std::vector<std::string> out;
  for (const auto& s : bot.SentMessages()) out.push_back(s.json.value("text", std::string("<no text>")));
  return out;
}

TEST(Outbox, ALeaderChangeLosesAndDoublesNothing) {
  auto log = testutil::LogCapture::Install();
  CORVANTIS_PG_SERVER_OR_SKIP(pg);
  const std::string url = pg->NewDatabase();
  fixtures::FakeTelegram bot;
  ASSERT_TRUE(bot.Start());
  auto writer = storage::Open(base::Background(), url);  // the worker that ran the tasks
  ASSERT_TRUE(writer.has_value());

  std::vector<std::string> want;
  auto enqueue = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      storage::OutboxMsg m{0, i, kOwner, "Задача #" + std::to_string(i) + ": success", {}};
      ASSERT_TRUE((*writer)->EnqueueOutbox(base::Background(), m).has_value());
      want.push_back(m.Text);
    }
  };
  // A message for a window's tab is not the channel's to send.
  storage::OutboxMsg tab{0, 1, "ui://sess-1", "для вкладки", {}};
  ASSERT_TRUE((*writer)->EnqueueOutbox(base::Background(), tab).has_value());

  auto first = std::make_unique<Member>(url, bot);
  first->Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return first->Leads() == 1; }));
  Member second(url, bot);
  second.Start();

  enqueue(1, 16);
  ASSERT_TRUE(bot.WaitSent(15)) << ::testing::PrintToString(sentTexts(bot));
  EXPECT_EQ(second.Leads(), 0);

  // The leader's session ends as it does when its process dies; messages keep coming meanwhile.
  EXPECT_EQ(pg->Query("SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' AND granted",
                      url),
            "1");
  enqueue(16, 31);
  ASSERT_TRUE(testutil::WaitUntil([&] { return second.Leads() == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(bot.WaitSent(30, std::chrono::seconds(20))) << ::testing::PrintToString(sentTexts(bot));
  first.reset();
  EXPECT_EQ(sentTexts(bot), want);

  auto left = (*writer)->PendingOutbox(base::Background(), 0, 0);
  ASSERT_TRUE(left.has_value());
  // The tab's message stays; besides it at most the one the first leader had sent when its
  // session ended, before it could mark it (sent once all the same, as the record shows).
  ASSERT_GE(left->size(), 1u);
  ASSERT_LE(left->size(), 2u);
  EXPECT_TRUE(std::any_of(left->begin(), left->end(), [](const auto& m) { return m.ChatID == "ui://sess-1"; }));
  EXPECT_FALSE((*writer)->Close());
  log->Restore();
}

}  // namespace
