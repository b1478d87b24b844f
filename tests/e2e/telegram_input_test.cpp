// The whole program against the fake Bot API: an update it cannot read is skipped, and the
// owner's next message is still answered.
#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace corvantis::e2e {
namespace {

using TelegramInputE2E = ProgramTest;

TEST_F(TelegramInputE2E, AnUnreadableUpdateIsSkippedAndTheNextMessageAnswered) {
  ASSERT_TRUE(tg.Start());
  Script({{"*", {{"text", "ok"}}}});
  ASSERT_NO_FATAL_FAILURE(Start(Config()));

  // Both arrive in one answer: the text of the first is a number.
  int64_t bad = tg.PushUpdate(
      {{"message", {{"message_id", 1}, {"chat", {{"id", kOwnerChat}, {"type", "private"}}}, {"date", 1}, {"text", 5}}}});
  tg.PushMessage(kOwnerChat, "/help");
  ASSERT_TRUE(WaitSent(1, 30s)) << prog->Output();
  EXPECT_NE(Sent()[0].find("/status"), std::string::npos) << Sent()[0];

  // The bot goes on past it: a later message is answered too, and the bad update is not asked for
  // again once the poll moved beyond it.
  tg.PushMessage(kOwnerChat, "/help");
  ASSERT_TRUE(WaitSent(2, 30s)) << prog->Output();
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
