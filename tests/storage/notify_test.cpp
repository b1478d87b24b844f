// A shared store tells every listener what another connection wrote, once it committed.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "storage/listener.h"
#include "storage/storage.h"
#include "testutil/log_capture.h"
#include "testutil/pg_server.h"
#include "testutil/wait.h"

namespace {

using namespace corvantis;

// Each test gets its own database, with writer_ making changes and listener_ hearing of them over
// a separate connection. The callbacks turn each notice into a short line in seen_, which tests
// compare as text, and keep the full notice in notices_ at the same index. Everything the
// callbacks touch is guarded by mu_.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is captured before the server check because TearDown runs after a skip too and
    // restores it without a test for null. writer_ may still be null then, hence the check there.
    log_ = testutil::LogCapture::Install();
    CORVANTIS_PG_SERVER_OR_SKIP(pg);
    pg_ = pg;
    url_ = pg->NewDatabase();
    auto s = storage::Open(ctx_, url_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    writer_ = *s;
  }
  void TearDown() override {
    // The listener has to go first and explicitly. Members are destroyed in reverse order of
    // declaration, so mu_ and seen_ would otherwise be gone before the listener whose callbacks
    // use them.
    listener_.reset();
    if (writer_) {
      EXPECT_FALSE(writer_->Close());
    }
    log_->Restore();
  }

  // PostgreSQL does not keep notifications for sessions that are not yet listening, so this waits
  // for the listening callback before a test writes anything.
  void listen() {
    listener_ = std::make_unique<storage::Listener>(
        url_,
        [this](const storage::Notice& n) {
          std::lock_guard lk(mu_);
          std::string line = n.Kind;
          if (n.Kind == "status") line += " " + n.From + "→" + n.To;
          if (n.Kind == "history") line += " " + n.Role;
          if (n.Kind == "trace") line += " " + n.Agent + " " + n.Status;
          seen_.push_back(line);
          notices_.push_back(n);
        },
        [this] {
          std::lock_guard lk(mu_);
          // A count, not a flag, lets a test tell a renewed LISTEN from the first.
          ++listening_;
        });
    listener_->Start(ctx_);
    ASSERT_TRUE(testutil::WaitUntil([&] { return listens() > 0; }));
  }
  int listens() {
    std::lock_guard lk(mu_);
    return listening_;
  }
  // Returns a copy made under the lock, so callers can compare it while more notices arrive.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool saw(const std::string& line) {
    auto s = seen();
    return std::find(s.begin(), s.end(), line) != s.end();
  }

  base::ContextPtr ctx_ = base::Background();
  testutil::PgServer* pg_ = nullptr;
  std::string url_;
  std::shared_ptr<storage::Storage> writer_;
  std::unique_ptr<storage::Listener> listener_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<storage::Notice> notices_;
  int listening_ = 0;
  std::shared_ptr<testutil::LogCapture> log_;
};

TEST_F(Notify, EveryCommittedChangeIsHeardInOrderAndHeartbeatsStaySilent) {
  listen();
  storage::Task t;
  t.ChatID = "42";
  ASSERT_TRUE(writer_->CreateTask(ctx_, t).has_value());
  t.Title = "Вход";
  t.Status = "collecting";
  // This one update changes title and status and is heard as two notices, the status first and
  // then "updated". The later updates change only the status and give one each.
  ASSERT_FALSE(writer_->UpdateTask(ctx_, t));
  for (const char* s : {"ready", "approved"}) {
    t.Status = s;
    ASSERT_FALSE(writer_->UpdateTask(ctx_, t));
  }
  ASSERT_FALSE(writer_->AppendHistory(ctx_, t.ID, "user", "да"));
  storage::Trace tr;
  tr.TaskID = t.ID;
  tr.Agent = "dev";
  auto trID = writer_->AppendTrace(ctx_, tr);
  ASSERT_TRUE(trID.has_value());
  ASSERT_FALSE(writer_->UpdateTraceOutput(ctx_, *trID, "вывод"));  // no status change: silent
  ASSERT_FALSE(writer_->UpdateTraceStatus(ctx_, *trID, "success"));
  auto claim = writer_->ClaimTask(ctx_, "w1", std::chrono::seconds(60));
  // The outer value says the call did not fail, the inner one that there was a task to claim.
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  ASSERT_FALSE(writer_->RenewLease(ctx_, (*claim)->Lease, std::chrono::seconds(60)));  // silent
  storage::OutboxMsg m{0, t.ID, "42", "Задача: running", {}};
  ASSERT_TRUE(writer_->EnqueueOutbox(ctx_, m).has_value());
  ASSERT_FALSE(writer_->DeleteTask(ctx_, t.ID));  // its history and traces go silently with it

  // Notices arrive in commit order, so once "deleted" is here everything before it is too, and the
  // exact comparison below also proves the silent calls silent.
  ASSERT_TRUE(testutil::WaitUntil([&] { return saw("deleted"); })) << ::testing::PrintToString(seen());
  const std::vector<std::string> want = {
      "created",         "status draft→collecting",  "updated",          "status collecting→ready",
      "status ready→approved", "history user", "trace dev running", "trace dev success",
      "status approved→running", "outbox", "deleted",
  };
  EXPECT_EQ(seen(), want);
  // Taken only after seen() has returned, because seen() locks the same non-recursive mutex.
  std::lock_guard lk(mu_);
  for (const auto& n : notices_) {
    EXPECT_EQ(n.TaskID, t.ID);
    EXPECT_EQ(n.Origin, writer_->Origin());
  }
  EXPECT_FALSE(writer_->Origin().empty());
  // Index 5 is the "history user" line in want.
  EXPECT_GT(notices_[5].HistoryID, 0);
}

TEST_F(Notify, NothingIsHeardOfARolledBackWrite) {
  listen();
  storage::Task t;
  t.ChatID = "42";
  ASSERT_TRUE(writer_->CreateTask(ctx_, t).has_value());
  t.Status = "running";  // refused: nothing written
  EXPECT_TRUE(writer_->UpdateTask(ctx_, t));
  // PostgreSQL sends notifications at commit, so a rollback discards them. The final SELECT only
  // gives Query a value to return.
  EXPECT_EQ(pg_->Query("BEGIN; UPDATE tasks SET status = 'collecting'; ROLLBACK; SELECT 1", url_), "1");
  // This committed write serves as a marker: once it is heard, a notice from the earlier attempts
  // would have been heard before it.
  ASSERT_FALSE(writer_->AppendHistory(ctx_, t.ID, "user", "после"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return saw("history user"); }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"created", "history user"}));
}

TEST_F(Notify, ListenerListensAgainAfterItsConnectionIsCut) {
  listen();
  // pg_stat_activity shows the last statement of an idle session, which finds the listener by its
  // LISTEN. This query starts with SELECT and so does not match itself.
  EXPECT_EQ(pg_->Query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE 'LISTEN%'", url_),
            "1");
  // The task is created only after the second LISTEN, since notices sent during the gap would be
  // lost.
  ASSERT_TRUE(testutil::WaitUntil([&] { return listens() == 2; }));
  storage::Task t;
  t.ChatID = "42";
  ASSERT_TRUE(writer_->CreateTask(ctx_, t).has_value());
  EXPECT_TRUE(testutil::WaitUntil([&] { return saw("created"); }));
}

}  // namespace
