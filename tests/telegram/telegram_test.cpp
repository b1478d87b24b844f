/*
 * Runs a channel against a fake Bot API server over HTTP. Incoming updates are queued in the fake,
 * fetched by the polling thread and handed to the handler on that same thread. Outgoing calls run
 * on the test's thread, and the request the fake recorded is then compared. The polling loop
 * reports its failures to the process log, which is why the log is captured. A test starts the
 * fake first, then makes the channel, sets the handler and runs it.
 */
#include "testutil/log_capture.h"
#include "testutil/wait.h"
#include "telegram/telegram.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "chat/router.h"
#include "fake_telegram.h"

namespace corvantis::telegram {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeTelegram;

const std::string kToken = "987654:SECRET-token-xyz";
const std::string kOwner = "777";

using testutil::WaitUntil;

using CaptureLog = testutil::LogCapture;

// A channel polling the fake on its own thread, with the process log captured.
class TelegramChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLog_ = base::GetLogOutput();
    base::SetLogOutput(log);
  }
  void TearDown() override {
    // The polling thread is joined before the old log output returns, so its late lines cannot
    // land there.
    stop();
    base::SetLogOutput(oldLog_);
  }

  // Short long-polls so empty polls come back at once.
  void startFake(std::chrono::milliseconds longPollCap = 20ms) {
    fake = std::make_unique<FakeTelegram>(FakeTelegram::Options{.token = kToken, .longPollCap = longPollCap});
    ASSERT_TRUE(fake->Start());
  }

  std::shared_ptr<Channel> makeChannel(std::string baseURL, std::chrono::nanoseconds pollDur = 5ms,
                                       std::chrono::nanoseconds errorPause = 50ms) {
    return New(kToken, kOwner, pollDur, std::move(baseURL), errorPause);
  }

  // The lambda holds its own reference to the channel, so the channel outlives the loop. Call stop
  // before a second run, since assigning over a joinable thread ends the process.
  void run(std::shared_ptr<Channel> ch) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    runner_ = std::thread([this, ch] { runErr = ch->Run(ctx_); });
  }
  void stop() {
    // Makes a second call harmless, so a test can stop early and TearDown can still call this.
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }

  std::vector<chat::Incoming> received() {
    std::lock_guard lock(mu_);
    return incoming_;
  }
  chat::Handler collect() {
    return [this](chat::Incoming in) {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(in));
    };
  }

  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::unique_ptr<FakeTelegram> fake;
  // Written by the polling thread without a lock, so read it only after stop has joined that
  // thread.
  base::Error runErr;

 private:
  std::shared_ptr<base::LogOutput> oldLog_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<chat::Incoming> incoming_;
};

// Of the five updates only two arrive. The edited message and the channel post have no "message"
// member, and chat 555 is not the owner's, but the photo without text still counts as a message.
TEST_F(TelegramChannel, OnlyOwnerChatMessagesReachTheHandler) {
  startFake();
  fake->PushUpdate({{"edited_message", {{"message_id", 1}, {"chat", {{"id", 777}}}, {"text", "edited"}}}});
  fake->PushMessage(555, "from a stranger");
  fake->PushMessage(777, "Привет <b> & \"всё\"");
  fake->PushUpdate({{"message", {{"message_id", 4}, {"chat", {{"id", 777}}}, {"photo", nlohmann::json::array()}}}});
  int64_t last = fake->PushUpdate({{"channel_post", {{"message_id", 5}, {"chat", {{"id", -100}}}}}});

  auto ch = makeChannel(fake->BaseURL());
  ch->OnMessage(collect());
  run(ch);
  // An update without a message still moves the offset past itself.
  ASSERT_TRUE(WaitUntil([&] {
    // The loop asks for last + 1 only once it has gone through everything before it, so received()
    // is complete from here on.
    for (const auto& p : fake->Polls())
      if (p.offset == std::to_string(last + 1)) return true;
    return false;
  }));

  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UserID, "777");
  EXPECT_EQ(got[0].Address, "tg://777");
  EXPECT_EQ(got[0].Msg.Text, "Привет <b> & \"всё\"");
  EXPECT_TRUE(got[0].Msg.Options.empty());
  EXPECT_EQ(got[0].Msg.QuestionID, "");
  EXPECT_EQ(got[0].Channel.get(), ch.get());
  EXPECT_EQ(got[1].Msg.Text, "");  // a message without text reads as empty

  auto polls = fake->Polls();
  EXPECT_EQ(polls[0].query, "offset=0&timeout=30&allowed_updates=[\"message\"]");
  EXPECT_EQ(polls[0].allowedUpdates, "[\"message\"]");
}

TEST_F(TelegramChannel, RouterRepliesGoToTheOwnerChat) {
  startFake();
  // The handler needs the router that is still being built, so it holds a reference to this
  // pointer, which is filled in before polling starts.
  chat::Router* replies = nullptr;
  auto router = chat::NewRouter([&replies](chat::Incoming in) {
    (void)replies->Send(base::Background(), in.UserID, chat::Message{"Ответ на: " + in.Msg.Text});
  });
  replies = router.get();
  auto ch = makeChannel(fake->BaseURL());
  // Attach takes the place of OnMessage here. The reply is addressed by user ID alone, and the
  // router finds the channel for it.
  ASSERT_TRUE(router->Attach(ch).ok());
  run(ch);
  fake->PushMessage(777, "a<b");

  ASSERT_TRUE(fake->WaitSent(1));
  auto sent = fake->SentMessages();
  EXPECT_EQ(sent[0].json["chat_id"], "777");
  EXPECT_EQ(sent[0].json["text"], "Ответ на: a&lt;b");
}

TEST_F(TelegramChannel, OutgoingMessagesAreEscapedHTML) {
  startFake();
  auto ch = makeChannel(fake->BaseURL());
  auto ctx = base::Background();
  struct Case {
    std::string addr;
    chat::Message msg;
    bool ask;
    std::string chatID, text;
  } cases[] = {
      {"tg://777", {"a <b> & \"q\" 'x' ё"}, false, "777", "a &lt;b&gt; &amp; \"q\" 'x' ё"},
      {"555", {"no prefix"}, false, "555", "no prefix"},
      {"tg://777",
       {"Выбери <одно>", {{"y", "Да & нет"}, {"n", "\"Нет\""}}, "q_0011223344556677"},
       true,
       "777",
       "Выбери &lt;одно&gt;\n\n<b>1.</b> Да &amp; нет\n<b>2.</b> \"Нет\"\n"},
      {"tg://777", {"bad \xff byte"}, false, "777", "bad \xEF\xBF\xBD byte"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto err = c.ask ? ch->Ask(ctx, c.addr, c.msg) : ch->Send(ctx, c.addr, c.msg);
    ASSERT_TRUE(err.ok()) << err.Message();
    auto sent = fake->SentMessages();
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent[i].contentType, "application/json");
    // This comparison ignores the order of keys. The check of the raw body after the loop fixes
    // the order as well.
    EXPECT_EQ(sent[i].json, (nlohmann::json{{"chat_id", c.chatID}, {"parse_mode", "HTML"}, {"text", c.text}}))
        << sent[i].body;
  }
  EXPECT_EQ(fake->SentMessages()[1].body, R"({"chat_id":"555","parse_mode":"HTML","text":"no prefix"})");
}

TEST_F(TelegramChannel, LongTextsAreCutToFourThousandBytes) {
  startFake();
  auto ch = makeChannel(fake->BaseURL());
  std::string cyrillic;
  for (int i = 0; i < 2500; ++i) cyrillic += "я";
  // In the first row one byte plus 1999 letters makes 3999, and another letter would pass 4000. In
  // the third the escaped "&" would end at 4003. In the last the option line starts at 3992 and
  // its closing tag would end at 4001, so the whole line goes.
  struct Case {
    chat::Message msg;
    std::string want;
  } cases[] = {
      // 5001 bytes: the cut falls inside a two-byte letter.
      {{"a" + cyrillic}, "a" + cyrillic.substr(0, 3998)},
      {{cyrillic}, cyrillic.substr(0, 4000)},
      // The limit counts escaped bytes; a cut entity or option line would be refused by Telegram.
      {{std::string(3998, 'x') + "&"}, std::string(3998, 'x')},
      {{std::string(3990, 'x'), {{"1", "Один"}}}, std::string(3990, 'x') + "\n\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto err = ch->Send(base::Background(), "tg://777", cases[i].msg);
    EXPECT_TRUE(err.ok()) << i << ": " << err.Message();
    auto sent = fake->SentMessages();
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent[i].json["text"], cases[i].want) << i;
  }
}

TEST_F(TelegramChannel, SendFailuresCarryStatusAndBodyWithoutTheToken) {
  startFake();
  auto ch = makeChannel(fake->BaseURL());
  const std::string body = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
  // Queues one canned answer for the next sendMessage call. The status and the body must both show
  // up in the error text.
  fake->FailNext("sendMessage", 400, body);
  auto err = ch->Send(base::Background(), "tg://1", chat::Message{"x"});
  EXPECT_TRUE(Is(err, chat::ErrSendFailed));
  EXPECT_EQ(err.Message(), "chat: send failed: sendMessage HTTP 400: " + body);

  // The answer repeats the token, as an error page quoting the request path might. Only the token
  // is replaced, and the rest of the body stays readable.
  fake->FailNext("sendMessage", 404, "no such path /bot" + kToken + "/sendMessage");
  err = ch->Send(base::Background(), "tg://1", chat::Message{"x"});
  EXPECT_EQ(err.Message(), "chat: send failed: sendMessage HTTP 404: no such path /bot***/sendMessage");

  // Nobody listening: a transport failure.
  std::string deadURL = fake->BaseURL();
  // The URL was read while the fake was still running, so it now names an address where nothing
  // answers.
  fake->Stop();
  err = makeChannel(deadURL)->Send(base::Background(), "tg://1", chat::Message{"x"});
  EXPECT_TRUE(Is(err, chat::ErrSendFailed));
  // Only the beginning is compared, as the rest comes from the failed connection itself.
  EXPECT_TRUE(err.Message().starts_with("chat: send failed: sendMessage: http POST: ")) << err.Message();
  EXPECT_EQ(err.Message().find(kToken), std::string::npos);
  EXPECT_EQ(err.Message().find("SECRET"), std::string::npos);
}

TEST_F(TelegramChannel, FailedPollsAreLoggedMaskedAndRetriedWithTheSameOffset) {
  startFake();
  // An error pause of 300ms stands out clearly from the 5ms pause after an empty poll.
  auto ch = makeChannel(fake->BaseURL(), 5ms, 300ms);
  int64_t first = fake->PushMessage(777, "one");
  // Set from the polling thread, so the very next poll meets the failures.
  ch->OnMessage([&](chat::Incoming) {
    fake->FailNext("getUpdates", 401,
                   R"({"ok":false,"error_code":401,"description":"Unauthorized for bot)" + kToken + "\"}");
    fake->FailNext("getUpdates", 502, "<html>Bad Gateway</html>");
  });
  run(ch);
  // The four polls are the one that brings the message, the 401, the 502 and a good one after
  // them.
  ASSERT_TRUE(fake->WaitPolls(4));
  stop();
  EXPECT_TRUE(Is(runErr, base::ErrCanceled));

  auto polls = fake->Polls();
  const std::string next = std::to_string(first + 1);
  // The offset moved past the message before the failures, and neither failure moves it again.
  EXPECT_EQ(polls[1].offset, next);
  EXPECT_EQ(polls[1].status, 401);
  EXPECT_EQ(polls[2].offset, next);
  EXPECT_EQ(polls[2].status, 502);
  EXPECT_EQ(polls[3].offset, next);
  EXPECT_EQ(polls[3].status, 200);
  // Measured from the answer of one poll to the arrival of the next, so the time spent on the
  // request itself is left out.
  EXPECT_GE(polls[2].received - polls[1].answered, 300ms);
  EXPECT_GE(polls[3].received - polls[2].answered, 300ms);

  auto lines = log->Lines();
  // Two failures give two lines, so the successful polls log nothing.
  ASSERT_EQ(lines.size(), 2u) << log->Text();
  // "YYYY/MM/DD HH:MM:SS " then the message.
  EXPECT_EQ(lines[0].substr(20), "telegram: getUpdates error: telegram API error: Unauthorized for bot*** (offset=" +
                                     next + ")");
  // The 502 body is HTML rather than JSON, so only the fixed start and end of this line are
  // compared.
  EXPECT_TRUE(lines[1].substr(20).starts_with("telegram: getUpdates error: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" (offset=" + next + ")")) << lines[1];
  EXPECT_EQ(log->Text().find("SECRET"), std::string::npos);
}

TEST_F(TelegramChannel, UnreachableApiIsLoggedWithoutTheToken) {
  startFake();
  std::string deadURL = fake->BaseURL();
  fake->Stop();
  auto ch = makeChannel(deadURL);
  run(ch);
  // A second line shows that the loop tries again after a failed connection.
  ASSERT_TRUE(WaitUntil([&] { return log->Lines().size() >= 2; }));
  stop();
  EXPECT_TRUE(Is(runErr, base::ErrCanceled));
  for (const auto& line : log->Lines()) {
    EXPECT_TRUE(line.substr(20).starts_with("telegram: getUpdates error: http GET: ")) << line;
    // No update was ever received, so the offset stays at its starting value.
    EXPECT_TRUE(line.ends_with(" (offset=0)")) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

TEST_F(TelegramChannel, PausesOnlyAfterAnEmptyPoll) {
  // With no long-poll wait in the fake, an empty answer comes back at once and the measured gap is
  // the channel's own pause.
  startFake(0ms);
  auto ch = makeChannel(fake->BaseURL(), 1s);
  ch->OnMessage(collect());
  fake->PushMessage(777, "hi");
  run(ch);
  ASSERT_TRUE(fake->WaitPolls(3));
  auto polls = fake->Polls();
  EXPECT_EQ(polls[0].updates, 1u);
  EXPECT_LT(polls[1].received - polls[0].answered, 1s);  // straight on after updates
  EXPECT_EQ(polls[1].updates, 0u);
  EXPECT_GE(polls[2].received - polls[1].answered, 1s);
}

TEST_F(TelegramChannel, CancelEndsAWaitingLongPoll) {
  startFake(1h);  // the fake holds the poll for its full 30 seconds
  auto ch = makeChannel(fake->BaseURL(), 1h);
  run(ch);
  // Waits until the request has reached the fake, so that the cancellation meets a poll in
  // progress.
  ASSERT_TRUE(WaitUntil([&] { return fake->ReceivedPolls() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  // stop also joins the thread, so this time covers the return of Run. Waiting out the poll would
  // take about 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(Is(runErr, base::ErrCanceled)) << runErr.Message();
  // Cancellation is a normal end and must not be logged as a failed poll.
  EXPECT_TRUE(log->Lines().empty()) << log->Text();
}

}  // namespace
}  // namespace corvantis::telegram
