// Reading getUpdates answers one update at a time, and a polling loop that survives updates it
// cannot read and handlers that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "fake_telegram.h"
#include "telegram/telegram.h"
#include "testutil/log_capture.h"
#include "testutil/wait.h"

namespace corvantis::telegram {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// "id:text" for a readable update with a message, "id:-" without one, "id:!<why>" for an
// unreadable one and "?:!<why>" when not even its id could be read.
std::vector<std::string> Summary(const std::vector<TgUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) {
    std::string id = u.hasID ? std::to_string(u.updateID) : "?";
    // The error is tested first, so a message is shown only for a readable update. A message with
    // empty text gives "12:", which stays distinct from "12:-" for no message.
    if (u.unreadable) {
      out.push_back(id + ":!" + u.unreadable.Message());
    } else {
      out.push_back(id + ":" + (u.message ? u.message->text : "-"));
    }
  }
  return out;
}

// The elements are pasted in as raw JSON, so the caller supplies the commas between them and may
// include values of the wrong type.
std::string Batch(const std::string& results) { return R"({"ok":true,"result":[)" + results + "]}"; }

// The error belongs to the single update, so its neighbours keep their place and content. An
// update whose id was read keeps that id beside the error, as in "2:!...".
TEST(DecodeUpdates, EachUpdateIsReadOnItsOwn) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"text of another type in the middle",
       Batch(R"({"update_id":1,"message":{"message_id":1,"chat":{"id":7},"text":"one"}},
                {"update_id":2,"message":{"message_id":2,"chat":{"id":7},"text":5}},
                {"update_id":3,"message":{"message_id":3,"chat":{"id":7},"text":"three"}})"),
       {"1:one", "2:!telegram: decode: text is not a string", "3:three"}},
      {"message that is not an object", Batch(R"({"update_id":4,"message":[1]},{"update_id":5})"),
       {"4:!telegram: decode: message is not an object", "5:-"}},
      {"chat id as text", Batch(R"({"update_id":6,"message":{"chat":{"id":"7"},"text":"x"}})"),
       {"6:!telegram: decode: id is not an integer"}},
      {"chat that is not an object", Batch(R"({"update_id":6,"message":{"chat":true}})"),
       {"6:!telegram: decode: chat is not an object"}},
      {"update that is not an object", Batch(R"(17,{"update_id":9,"message":{"chat":{"id":1},"text":"ok"}})"),
       {"?:!telegram: decode: update is not an object", "9:ok"}},
      {"update id of another type", Batch(R"({"update_id":"10"},{"update_id":11.5})"),
       {"?:!telegram: decode: update_id is not an integer", "?:!telegram: decode: update_id is not an integer"}},
      {"null and absent members read as empty", Batch(R"({"update_id":12,"message":{"text":null,"chat":null}})"),
       {"12:"}},
      {"no result", R"({"ok":true})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeUpdates(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Summary(*got), c.want);
  }
}

// Faults outside the individual updates leave nothing to return, so the call yields an error
// instead of a list. With ok false the description becomes the error text, unless it is itself of
// the wrong type.
TEST(DecodeUpdates, ABrokenEnvelopeFailsTheWholeAnswer) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "telegram: decode: answer is not JSON"},
      {"{\"ok\":true,", "telegram: decode: answer is not JSON"},
      {"[]", "telegram: decode: answer is not an object"},
      {R"({"ok":"yes","result":[]})", "telegram: decode: ok is not a boolean"},
      {R"({"ok":true,"result":{}})", "telegram: decode: result is not a list"},
      {R"({"ok":false,"description":"Conflict: terminated by other getUpdates request"})",
       "telegram API error: Conflict: terminated by other getUpdates request"},
      {R"({"ok":false,"description":5})", "telegram: decode: description is not a string"},
  };
  for (const auto& c : cases) {
    auto got = DecodeUpdates(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Message(), c.want) << c.body;
  }
}

// Runs a channel against a local fake on a second thread. The handlers append to texts on that
// thread, so both sides take mu.
class TelegramLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = testutil::LogCapture::Install();
    ASSERT_TRUE(fake.Start());
    // The fake is started before its BaseURL is read. The pauses of 5ms after an empty poll and
    // 20ms after an error keep the tests short.
    ch = New(kToken, "777", 5ms, fake.BaseURL(), 20ms);
  }
  void TearDown() override {
    // A test may never have called Run. Otherwise cancel must come before join, since the loop
    // ends only on cancellation, and the thread must be gone before the fake and the log capture
    // are taken down.
    if (runner.joinable()) {
      cancel();
      runner.join();
    }
    fake.Stop();
    logs->Restore();
  }
  void Run() {
    // The context is set before the thread starts, because the thread reads it through this.
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    runner = std::thread([this] { (void)ch->Run(ctx); });
  }
  bool PolledFrom(int64_t offset) {
    for (const auto& p : fake.Polls())
      if (p.offset == std::to_string(offset)) return true;
    return false;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu);
    return texts;
  }

  // The word SECRET lets a test search the log for a leaked part of the token, not just the whole
  // of it.
  static constexpr const char* kToken = "123:loop-SECRET";
  std::shared_ptr<testutil::LogCapture> logs;
  fixtures::FakeTelegram fake{{.token = kToken, .longPollCap = 20ms}};
  std::shared_ptr<Channel> ch;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::thread runner;
  std::mutex mu;
  std::vector<std::string> texts;
};

TEST_F(TelegramLoop, AnUnreadableUpdateIsSkippedAndTheRestGoOn) {
  ch->OnMessage([this](chat::Incoming in) {
    std::lock_guard lk(mu);
    texts.push_back(in.Msg.Text);
  });
  fake.PushMessage(777, "before");
  // A numeric text makes the update unreadable while its id can still be read, which is what lets
  // the loop step past it.
  int64_t bad = fake.PushUpdate({{"message", {{"message_id", 9}, {"chat", {{"id", 777}}}, {"text", 5}}}});
  fake.PushMessage(777, "after");
  Run();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Texts().size() == 2; })) << logs->Text();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"before", "after"}));

  // Later messages still arrive: the poll moved past the bad update and never asks for it again.
  int64_t later = fake.PushMessage(777, "later");
  // A poll from later + 1 shows that the loop has finished with this message too, so the recorded
  // polls can then be counted.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Texts().size() == 3 && PolledFrom(later + 1); })) << logs->Text();
  EXPECT_EQ(Texts().back(), "later");
  int fromBad = 0;
  for (const auto& p : fake.Polls()) fromBad += p.offset == std::to_string(bad) ? 1 : 0;
  // A poll with this offset asks for the bad update by its id. A second one would mean the loop
  // was stuck on it.
  EXPECT_LE(fromBad, 1);
  EXPECT_EQ(logs->Count("telegram: update " + std::to_string(bad) + " skipped: telegram: decode: text is not a string"),
            1u)
      << logs->Text();
  // One unreadable update must not be treated as a failed poll.
  EXPECT_EQ(logs->Count("getUpdates error"), 0u) << logs->Text();
}

TEST_F(TelegramLoop, AThrowingHandlerIsLoggedAndPollingGoesOn) {
  ch->OnMessage([this](chat::Incoming in) {
    // The exception text carries the token to check that masking also covers words that come from
    // a handler.
    if (in.Msg.Text == "boom") throw std::runtime_error("handler broke on bot" + std::string(kToken));
    std::lock_guard lk(mu);
    texts.push_back(in.Msg.Text);
  });
  int64_t boom = fake.PushMessage(777, "boom");
  Run();
  // Waiting for the log line first ensures that "next" is delivered by a loop that has already
  // survived the exception.
  ASSERT_TRUE(testutil::WaitUntil([&] { return logs->Count("telegram: polling failed") > 0; }));
  fake.PushMessage(777, "next");
  ASSERT_TRUE(testutil::WaitUntil([&] { return Texts().size() == 1; })) << logs->Text();
  EXPECT_EQ(Texts()[0], "next");
  // The logged offset is already past the failed message: if its id were 1, the line would end in
  // offset=2. The message is therefore not delivered again, and the line appears once.
  EXPECT_EQ(logs->Count("telegram: polling failed: handler broke on bot*** (offset=" + std::to_string(boom + 1) + ")"),
            1u)
      << logs->Text();
  EXPECT_EQ(logs->Text().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::telegram
