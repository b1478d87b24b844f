// The whole program against the fake Bot API: an update it cannot read is skipped, and the
// owner's next message is still answered.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace corvantis::e2e {
namespace {

class TelegramInputE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BecomeSubreaper(); }
  void TearDown() override {
    if (prog) {
      prog->Stop(SIGKILL, 5s);
      WriteFile(tmp.Path() / "corvantis.log", prog->Output());  // kept with CORVANTIS_E2E_KEEP
    }
    tg.Stop();
    KillDescendants();
  }

  TempDir tmp;
  fixtures::FakeTelegram tg{{.token = kBotToken}};
  std::unique_ptr<Child> prog;
};

TEST_F(TelegramInputE2E, AnUnreadableUpdateIsSkippedAndTheNextMessageAnswered) {
  ASSERT_FALSE(tmp.Path().empty());
  ASSERT_TRUE(tg.Start());
  WriteFile(tmp.Path() / "agent_script.json", R"({"*": {"text": "ok"}})");
  RunConfig rc;
  rc.telegramURL = tg.BaseURL();
  rc.opencodeBin = AgentServerBin();
  rc.worktree = tmp.Path() / "worktree";
  rc.db = tmp.Path() / "corvantis.db";
  prog = StartCorvantis(tmp.Path(), rc,
                        {{"AGENT_SERVER_SCRIPT", (tmp.Path() / "agent_script.json").string()},
                         {"HOME", (tmp.Path() / "home").string()}});
  ASSERT_TRUE(prog->Started()) << prog->StartError();
  ASSERT_TRUE(prog->WaitOutput("app: worker started", 60s)) << prog->Output();

  // Both arrive in one answer: the text of the first is a number.
  int64_t bad = tg.PushUpdate(
      {{"message", {{"message_id", 1}, {"chat", {{"id", kOwnerChat}, {"type", "private"}}}, {"date", 1}, {"text", 5}}}});
  tg.PushMessage(kOwnerChat, "/help");
  ASSERT_TRUE(WaitUntil([&] { return !SentTexts(tg, kOwnerChat).empty(); }, 30s)) << prog->Output();
  EXPECT_NE(SentTexts(tg, kOwnerChat)[0].find("/status"), std::string::npos) << SentTexts(tg, kOwnerChat)[0];

  // The bot goes on past it: a later message is answered too, and the bad update is not asked for
  // again once the poll moved beyond it.
  tg.PushMessage(kOwnerChat, "/help");
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 2; }, 30s)) << prog->Output();
  int askedForBad = 0;
  for (const auto& p : tg.Polls()) askedForBad += p.offset == std::to_string(bad) ? 1 : 0;
  EXPECT_LE(askedForBad, 1);

  const std::string log = prog->Output();
  EXPECT_NE(log.find("telegram: update " + std::to_string(bad) + " skipped: telegram: decode: text is not a string"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("getUpdates error"), std::string::npos) << log;
  EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
