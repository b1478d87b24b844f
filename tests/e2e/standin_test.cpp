// The whole program against the stand-in agent server and the fake Bot API: the owner's
// dialogue up to approval, silence towards other chats, and a clean stop on SIGTERM while an
// agent is still working.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace corvantis::e2e {
namespace {

const char kGreeting[] =
    "⚡ Corvantis на связи. Опишите задачу — я помогу её продумать. (команды: /cancel — отмена, /skip — хватит "
    "вопросов, /retry N — перезапустить задачу, /status N — статус)";

using StandinE2E = ProgramTest;

TEST_F(StandinE2E, OwnerDialogueToApprovalOthersIgnoredAndSigtermStopsCleanly) {
  ASSERT_TRUE(tg.Start());
  // The post-mortem never finishes, so the stop below happens while an agent is working.
  Script(TaskScript({{"postmortem", {{"hang", true}}}}));
  ASSERT_NO_FATAL_FAILURE(Start(Config()));

  // A stranger writes first; the owner's messages come after it in the same update stream.
  tg.PushMessage(kStrangerChat, "/start");
  tg.PushMessage(kStrangerChat, "Сделай что-нибудь");
  ASSERT_NO_FATAL_FAILURE(Approve());
  ASSERT_TRUE(WaitSent(3, 20s)) << prog->Output();

  // Approved: the worker claims the task and fails it at cloning (no git host configured), then the
  // post-mortem agent starts and keeps working.
  ASSERT_TRUE(WaitUntil([&] { return Prompts("postmortem") > 0; }, 60s)) << prog->Output();
  ASSERT_TRUE(WaitSent(5, 10s)) << prog->Output();

  const std::vector<std::string> want = {
      kGreeting,
      "📋 **Черновик задачи #1** готов.\n\n"
      "**Название:** Эндпоинт здоровья\n"
      "**Репозитории:** svc\n"
      "**Цель:** Добавить файл health.txt\n"
      "**Зачем:** Мониторинг\n"
      "**Критерии:**\nhealth.txt содержит ok\n\n"
      "Напишите «создавай» — или правьте текст.",
      "✅ Задача #1 одобрена. Запускаю выполнение.",
      "Задача #1: running",
      "Задача #1: failed",
  };
  EXPECT_EQ(Sent(), want);
  // The stranger's updates came before the owner's, so they were fetched too: nothing went back to
  // them (and no task of theirs took the number 1).
  for (const auto& chat : SentChats(tg)) EXPECT_EQ(chat, std::to_string(kOwnerChat));

  for (const auto& cmd : DescendantCommandLines())
    EXPECT_EQ(SecretLeaks("command line " + cmd, cmd), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM"));
  const std::string log = prog->Output();
  // The pool stopped its agent server: nothing the program started outlives it.
  EXPECT_EQ(Descendants(), std::vector<std::string>{});
  EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});
}

// While the analyst works on a message, the owner's chat shows "typing…", renewed before it
// fades; an answer that comes at once shows none.
TEST_F(StandinE2E, TypingShowsWhileTheAnalystWorks) {
  ASSERT_TRUE(tg.Start());
  Script(TaskScript({{"analyst", {{{"text", HealthProposal().dump()}, {"delay_ms", 4500}}}}}));
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  tg.PushMessage(kOwnerChat, "/help");
  ASSERT_TRUE(WaitSent(1, 20s)) << prog->Output();
  tg.PushMessage(kOwnerChat, "/start");
  ASSERT_TRUE(WaitSent(2, 20s)) << prog->Output();
  EXPECT_TRUE(tg.ChatActions().empty());

  const auto asked = Clock::now();
  tg.PushMessage(kOwnerChat, "Нужен файл health.txt в репозитории svc");
  ASSERT_TRUE(WaitSent(3, 60s)) << prog->Output();
  const auto actions = tg.ChatActions();
  ASSERT_GE(actions.size(), 2u) << "typing at once and again before it fades, within the 4.5 s turn";
  for (const auto& a : actions) {
    EXPECT_EQ(a.chatID, std::to_string(kOwnerChat));
    EXPECT_EQ(a.action, "typing");
  }
  EXPECT_LT(actions[0].received - asked, 2s);
  EXPECT_GE(actions[1].received - actions[0].received, 3s);
}

// An agent server without a model: the start says so once in the log, and the greeting says it
// with where to read how to set one up.
TEST_F(StandinE2E, AgentServerWithoutModelsIsNamedAtStartAndInTheGreeting) {
  ASSERT_TRUE(tg.Start());
  Script({{"@models", nlohmann::json::array()}});
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  tg.PushMessage(kOwnerChat, "/start");
  ASSERT_TRUE(WaitSent(1, 20s)) << prog->Output();
  const std::string pointer = "см. README, раздел «The agent server and your model provider»";
  EXPECT_EQ(Sent().front(), std::string(kGreeting) + "\n⚠️ у агент-сервера нет ни одной модели — " + pointer);
  const std::string line = "opencode: у агент-сервера нет ни одной модели; " + pointer;
  const std::string log = prog->Output();
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM"));
}

}  // namespace
}  // namespace corvantis::e2e
