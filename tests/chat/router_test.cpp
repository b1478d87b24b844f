/*
 * Drives a router from both sides: fake channels deliver user messages into it, and the tests
 * watch what its handler receives and what goes back out through the channels. The cases cover
 * order and concurrency of handling, the route a reply takes, the life of an open question, and
 * stopping. Handlers run on the router's own threads, so results are shared under a mutex or
 * through atomics, and the tests wait for a condition before they check it.
 */
#include "chat/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "chat/fake_channel.h"
#include "testutil/log_capture.h"
#include "testutil/threads.h"

namespace corvantis::chat {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::WaitUntil;
using testutil::ThreadSleeps;

// Returns a fake that is already attached, so a test can call Deliver on it at once. The caller's
// pointer is used later to inspect what was sent.
std::shared_ptr<FakeChannel> attach(Router& r) {
  auto ch = std::make_shared<FakeChannel>();
  EXPECT_TRUE(r.Attach(ch).ok());
  return ch;
}

TEST(RouterOrder, EachUsersMessagesHandledInArrivalOrderOneAtATime) {
  constexpr int kUsers = 6, kMsgs = 8;
  std::mutex mu;
  std::map<UserID, std::vector<std::string>> seen;
  std::map<UserID, int> inFlight;
  bool overlap = false;
  auto router = NewRouter([&](Incoming in) {
    {
      std::lock_guard lock(mu);
      // The count rises on entry and falls at the end, so a value above 1 means two calls for one
      // user overlapped. The lock is dropped before the sleep; holding it would serialise the
      // handlers and hide an overlap.
      if (++inFlight[in.UserID] > 1) overlap = true;
    }
    // Uneven handler times so workers finish out of step.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (in.Msg.Text.size() % 4)));
    std::lock_guard lock(mu);
    seen[in.UserID].push_back(in.Msg.Text);
    --inFlight[in.UserID];
  });
  auto tg = attach(*router);
  auto ui = attach(*router);

  // Two channel threads write at once, each for its own three users.
  auto produce = [&](std::shared_ptr<FakeChannel> ch, int firstUser) {
    // The message loop is the outer one, so users are interleaved: u0, u1 and u2 get message 0
    // before u0 gets message 1.
    for (int m = 0; m < kMsgs; ++m) {
      for (int u = firstUser; u < firstUser + kUsers / 2; ++u) {
        ch->Deliver("u" + std::to_string(u), "addr", "m" + std::string(m % 3, 'x') + std::to_string(m));
      }
    }
  };
  std::thread a(produce, tg, 0), b(produce, ui, kUsers / 2);
  a.join();
  b.join();
  // Joining the producers only proves that the messages were handed over. The workers may still be
  // busy, so wait until 6 * 8 = 48 texts have been recorded.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [user, texts] : seen) n += texts.size();
    return n == kUsers * kMsgs;
  }));

  std::lock_guard lock(mu);
  EXPECT_FALSE(overlap);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kUsers));
  for (auto& [user, texts] : seen) {
    // The size is asserted before texts[m] is indexed.
    ASSERT_EQ(texts.size(), static_cast<size_t>(kMsgs)) << user;
    for (int m = 0; m < kMsgs; ++m) EXPECT_EQ(texts[m], "m" + std::string(m % 3, 'x') + std::to_string(m)) << user;
  }
}

TEST(RouterOrder, HandlerFailureDoesNotStopTheWorker) {
  auto logs = testutil::LogCapture::Install();
  std::mutex mu;
  std::vector<std::string> seen;
  auto router = NewRouter([&](Incoming in) {
    if (in.Msg.Text == "boom") throw std::runtime_error("handler failed");
    std::lock_guard lock(mu);
    seen.push_back(in.Msg.Text);
  });
  auto ch = attach(*router);
  ch->Deliver("u", "a", "boom");
  // The same user again, so this message is reached only if the user's queue is still served after
  // the exception.
  ch->Deliver("u", "a", "after");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  logs->Restore();
  EXPECT_EQ(logs->Count("chat: handler failed for user u: handler failed\n"), 1u) << logs->Text();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"after"});
}

TEST(RouterConcurrency, FourUsersAtOnceAndTheRestWait) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<UserID> started;
  std::set<UserID> released;
  int inFlight = 0, maxInFlight = 0;
  auto router = NewRouter([&](Incoming in) {
    std::unique_lock lock(mu);
    started.push_back(in.UserID);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    // Each call parks here until the test releases its user, which keeps a worker occupied for as
    // long as needed. Waiting gives up mu, so other handlers can enter, and the predicate also
    // covers a release that came before the wait.
    cv.wait(lock, [&] { return released.contains(in.UserID); });
    --inFlight;
  });
  auto ch = attach(*router);
  auto startedCount = [&] {
    std::lock_guard lock(mu);
    return started.size();
  };
  auto release = [&](const UserID& u) {
    std::lock_guard lock(mu);
    released.insert(u);
    cv.notify_all();
  };

  for (int u = 1; u <= 4; ++u) ch->Deliver("u" + std::to_string(u), "a", "hi");
  // All four must have started before more users write; otherwise u5 could reach a worker ahead of
  // one of them and the order checked below would not hold.
  ASSERT_TRUE(WaitUntil([&] { return startedCount() == 4; }));
  // Four more users fill the job queue without holding the channel back.
  for (int u = 5; u <= 8; ++u) ch->Deliver("u" + std::to_string(u), "a", "hi");
  // The ninth finds the queue full: its channel thread waits for a worker.
  std::atomic<bool> ninthQueued = false;
  // Zero means that the thread has not yet stored its id.
  std::atomic<pid_t> ninthTid = 0;
  std::thread ninth([&] {
    ninthTid = ::gettid();
    ch->Deliver("u9", "a", "hi");
    ninthQueued = true;
  });
  // Seen asleep inside Deliver, not merely not yet there.
  ASSERT_TRUE(WaitUntil([&] { return ninthTid != 0 && ThreadSleeps(ninthTid); }));
  EXPECT_EQ(startedCount(), 4u);
  EXPECT_FALSE(ninthQueued);

  // One freed worker sets off a chain: it takes u5 from the queue, which leaves a slot for u9, so
  // the blocked Deliver can return.
  release("u2");
  ASSERT_TRUE(WaitUntil([&] { return startedCount() == 5; }));
  ASSERT_TRUE(WaitUntil([&] { return ninthQueued.load(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started[4], "u5");  // the longest-waiting user goes first
  }
  ninth.join();

  // Users may be released before they start, since the predicate then holds at once, and releasing
  // u2 again changes nothing because released is a set.
  for (int u = 1; u <= 9; ++u) release("u" + std::to_string(u));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    // Nine starts are not enough: the last handlers could still be running, so inFlight must also
    // be back at zero.
    return started.size() == 9 && inFlight == 0;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(maxInFlight, 4);
}

TEST(RouterRoutes, SendFollowsTheLastChannelAndAddress) {
  auto router = NewRouter(nullptr);
  auto tg = attach(*router);
  auto ui = attach(*router);
  auto ctx = base::Background();

  tg->Deliver("42", "tg://42", "from telegram");
  ui->Deliver("42", "ui://sess-3", "from the window");
  // There is no wait after Deliver, so the route must be recorded before Deliver returns. The
  // latest message came through ui, so the reply goes there and not to tg.
  ASSERT_TRUE(router->Send(ctx, "42", Message{"reply 1"}).ok());
  tg->Deliver("42", "tg://42", "back on telegram");
  ASSERT_TRUE(router->Send(ctx, "42", Message{"reply 2"}).ok());

  auto uiSent = ui->Deliveries();
  ASSERT_EQ(uiSent.size(), 1u);
  EXPECT_EQ(uiSent[0].op, "Send");
  EXPECT_EQ(uiSent[0].addr, "ui://sess-3");
  EXPECT_EQ(uiSent[0].msg.Text, "reply 1");
  auto tgSent = tg->Deliveries();
  ASSERT_EQ(tgSent.size(), 1u);
  EXPECT_EQ(tgSent[0].addr, "tg://42");
  EXPECT_EQ(tgSent[0].msg.Text, "reply 2");

  // A user who never wrote: nothing to deliver, and that is no failure.
  EXPECT_TRUE(router->Send(ctx, "7", Message{"lost"}).ok());
  // Still the two replies from above, so "lost" reached neither channel.
  EXPECT_EQ(tg->Deliveries().size() + ui->Deliveries().size(), 2u);
}

TEST(RouterRoutes, DeliveryFailureWrapsTheCause) {
  auto router = NewRouter(nullptr);
  auto ch = attach(*router);
  ch->Deliver("u", "a", "hi");
  auto cause = base::Error::New("network down");
  ch->FailWith(cause);
  auto err = router->Send(base::Background(), "u", Message{"x"});
  // The returned error matches both the router's own kind and the channel's cause, so callers can
  // test for either.
  EXPECT_TRUE(Is(err, ErrSendFailed));
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(err.Message(), "chat: send failed: network down");
}

TEST(RouterRoutes, AttachRejectsAnAbsentChannel) {
  auto router = NewRouter(nullptr);
  auto err = router->Attach(nullptr);
  EXPECT_EQ(err.Message(), "chat: attach nil channel");
  EXPECT_FALSE(Is(err, ErrSendFailed));
}

// Fixture with one router and one channel, whose handler stores each message in received. The
// tests write as user "u", and a first write is what gives that user a route to ask through.
class RouterQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    router = NewRouter([this](Incoming in) {
      std::lock_guard lock(mu);
      received.push_back(in);
    });
    ch = attach(*router);
  }
  // Writes as the user and waits until the handler has it.
  Incoming write(const Address& addr, const std::string& text, const std::string& channelQID = "") {
    // The count is taken before delivery, so the wait ends on a newly handled message. This and
    // received.back() work for one write at a time; parallel writes could return each other's
    // message.
    const size_t before = receivedCount();
    ch->Deliver("u", addr, text, channelQID);
    EXPECT_TRUE(WaitUntil([&] { return receivedCount() > before; }));
    std::lock_guard lock(mu);
    return received.back();
  }
  size_t receivedCount() {
    std::lock_guard lock(mu);
    return received.size();
  }

  base::ContextPtr ctx = base::Background();
  std::shared_ptr<Router> router;
  std::shared_ptr<FakeChannel> ch;
  std::mutex mu;
  std::vector<Incoming> received;
};

TEST_F(RouterQuestions, AskWithoutRouteFails) {
  // Nobody has written yet, so there is no address to ask at, and the failed call must not leave a
  // question open.
  EXPECT_EQ(router->Ask(ctx, "u", Message{"?"}), ErrRouteNotFound);
  EXPECT_FALSE(router->Pending("u"));
}

TEST_F(RouterQuestions, OnlyAReplyFromTheAskedAddressAnswers) {
  write("tg://1", "hello");
  Message q{"Pick one", {{"a", "A"}, {"b", "B"}}, ""};
  ASSERT_TRUE(router->Ask(ctx, "u", q).ok());

  auto sent = ch->Deliveries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].op, "Send");  // questions go through the channel's Send
  EXPECT_EQ(sent[0].addr, "tg://1");
  EXPECT_EQ(sent[0].msg.Options.size(), 2u);
  // The question was passed in with an empty id; Ask filled it in before delivery, and Pending
  // reports the same one.
  const std::string qid = sent[0].msg.QuestionID;
  EXPECT_TRUE(std::regex_match(qid, std::regex("q_[0-9a-f]{16}"))) << qid;
  auto open = router->Pending("u");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->AnswerAddr, "tg://1");
  EXPECT_EQ(open->Msg.QuestionID, qid);
  EXPECT_EQ(open->Msg.Text, "Pick one");

  // Another address of the same user: not an answer, and the channel's own id is kept.
  EXPECT_EQ(write("ui://sess-1", "elsewhere", "q_from_channel").Msg.QuestionID, "q_from_channel");
  // With no id from the channel the field stays empty. The open question's id must not leak onto a
  // message from another address.
  EXPECT_EQ(write("ui://sess-1", "again").Msg.QuestionID, "");
  ASSERT_TRUE(router->Pending("u"));

  auto answer = write("tg://1", "2");
  // A reply from the asked address receives the question's id and closes the question. Its text
  // stays "2" as typed; it is not turned into an option.
  EXPECT_EQ(answer.Msg.QuestionID, qid);
  EXPECT_EQ(answer.Msg.Text, "2");
  EXPECT_FALSE(router->Pending("u"));
  EXPECT_EQ(write("tg://1", "later").Msg.QuestionID, "");
}

TEST_F(RouterQuestions, OneOpenQuestionPerUser) {
  write("a", "hello");
  ASSERT_TRUE(router->Ask(ctx, "u", Message{"first"}).ok());
  auto first = router->Pending("u")->Msg.QuestionID;

  // The refusal comes before delivery: the first question stays as it was and the channel has
  // still seen one message.
  EXPECT_EQ(router->Ask(ctx, "u", Message{"second"}), ErrQuestionPending);
  EXPECT_EQ(router->Pending("u")->Msg.QuestionID, first);
  EXPECT_EQ(router->Pending("u")->Msg.Text, "first");
  EXPECT_EQ(ch->Deliveries().size(), 1u);

  router->ClosePending("u");
  EXPECT_FALSE(router->Pending("u"));
  ASSERT_TRUE(router->Ask(ctx, "u", Message{"third"}).ok());
  // Closing makes room for a new question, which gets an id of its own, so the two cannot be
  // confused.
  EXPECT_NE(router->Pending("u")->Msg.QuestionID, first);
}

TEST_F(RouterQuestions, FailedDeliveryLeavesNoOpenQuestion) {
  write("a", "hello");
  ch->FailWith(base::Error::New("blocked"));
  auto err = router->Ask(ctx, "u", Message{"?"});
  EXPECT_TRUE(Is(err, ErrSendFailed));
  EXPECT_EQ(err.Message(), "chat: send failed: blocked");
  // A question left open here would make the next Ask fail with ErrQuestionPending although the
  // user never saw it.
  EXPECT_FALSE(router->Pending("u"));
}

// The program stops while a message is being handled and two more of the same user wait: the
// handler sees the stop through its context and has returned when Stop does; the waiting ones
// are dropped with a line each, and a message that comes after the stop is not handled at all.
TEST(RouterStop, HandlerInFlightEndsBeforeStopReturnsAndQueuedMessagesAreDropped) {
  auto log = testutil::LogCapture::Install();
  std::mutex mu;
  std::vector<std::string> handled;
  std::atomic<bool> entered{false}, sawStop{false}, returned{false};
  // Declared before it is assigned because the handler captures it by reference and asks it for
  // its context.
  std::shared_ptr<Router> router;
  router = NewRouter([&](Incoming in) {
    {
      std::lock_guard lock(mu);
      handled.push_back(in.Msg.Text);
    }
    // Later messages would be recorded above before returning, so handled shows whether any of
    // them got through.
    if (in.Msg.Text != "first") return;
    entered = true;
    sawStop = router->Context()->Wait(10s);
    std::this_thread::sleep_for(20ms);  // still busy a little after the stop began
    returned = true;
  });
  auto ch = attach(*router);
  ch->Deliver("u", "ui://sess-1", "first");
  // The first message must be inside the handler before the next two are sent, so that they queue
  // behind it.
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  ch->Deliver("u", "ui://sess-1", "line two");
  ch->Deliver("u", "ui://sess-1", "line three");

  router->Stop();
  // Checked with no wait, since Stop itself must have waited for the handler to return.
  EXPECT_TRUE(returned.load()) << "Stop returned while a handler was still in flight";
  EXPECT_TRUE(sawStop.load());
  ch->Deliver("u", "ui://sess-1", "late");
  router->Stop();  // a second stop changes nothing
  log->Restore();

  std::lock_guard lock(mu);
  EXPECT_EQ(handled, std::vector<std::string>{"first"});
  EXPECT_EQ(log->Count("chat: остановка — сообщение от u не обработано: \"line two\""), 1u) << log->Text();
  EXPECT_EQ(log->Count("chat: остановка — сообщение от u не обработано: \"line three\""), 1u) << log->Text();
  // Exactly two such lines in total, so neither "late" nor the second Stop added one.
  EXPECT_EQ(log->Count("не обработано"), 2u) << log->Text();
}

}  // namespace
}  // namespace corvantis::chat
