// The whole program against the stand-in agent server and the fake Bot API: the owner's
// dialogue up to approval, silence towards other chats, and a clean stop on SIGTERM while an
// agent is still working.
#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>

#include "e2e/harness.h"

namespace corvantis::e2e {
namespace {

const char kGreeting[] =
    "⚡ Corvantis на связи. Опишите задачу — я помогу её продумать. (команды: /cancel — отмена, /skip — хватит "
    "вопросов, /retry N — перезапустить задачу, /status N — статус)";

class StandinE2E : public ::testing::Test {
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

TEST_F(StandinE2E, OwnerDialogueToApprovalOthersIgnoredAndSigtermStopsCleanly) {
  ASSERT_FALSE(tmp.Path().empty());
  ASSERT_TRUE(tg.Start());
  const fs::path agentLog = tmp.Path() / "agent_server.jsonl";
  const nlohmann::json propose = {{"phase", "propose"},
                                  {"title", "Эндпоинт здоровья"},
                                  {"goal", "Добавить файл health.txt"},
                                  {"repos", {"svc"}},
                                  {"why", "Мониторинг"},
                                  {"ac", "health.txt содержит ok"},
                                  {"chat_reply", "Предлагаю черновик"}};
  // The post-mortem never finishes, so the stop below happens while an agent is working.
  const nlohmann::json script = {{"analyst", {{{"text", propose.dump()}}}},
                                 {"postmortem", {{"hang", true}}},
                                 {"*", {{"text", "ok"}}}};
  WriteFile(tmp.Path() / "agent_script.json", script.dump());

  RunConfig rc;
  rc.telegramURL = tg.BaseURL();
  rc.opencodeBin = AgentServerBin();
  rc.worktree = tmp.Path() / "worktree";
  rc.db = tmp.Path() / "corvantis.db";
  prog = StartCorvantis(tmp.Path(), rc,
                        {{"AGENT_SERVER_SCRIPT", (tmp.Path() / "agent_script.json").string()},
                         {"AGENT_SERVER_LOG", agentLog.string()},
                         {"HOME", (tmp.Path() / "home").string()}});
  ASSERT_TRUE(prog->Started()) << prog->StartError();
  ASSERT_TRUE(prog->WaitOutput("app: worker started", 60s)) << prog->Output();

  // A stranger writes first; the owner's messages come after it in the same update stream.
  tg.PushMessage(kStrangerChat, "/start");
  tg.PushMessage(kStrangerChat, "Сделай что-нибудь");
  tg.PushMessage(kOwnerChat, "/start");
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 1; }, 20s)) << prog->Output();
  tg.PushMessage(kOwnerChat, "Нужен файл health.txt в репозитории svc");
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 2; }, 60s)) << prog->Output();
  tg.PushMessage(kOwnerChat, "создавай");
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 3; }, 20s)) << prog->Output();

  // Approved: the worker claims the task and fails it at cloning (no git host configured), then the
  // post-mortem agent starts and keeps working.
  auto postmortemPrompted = [&] {
    std::istringstream in(ReadFile(agentLog));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "prompt" && j.value("agent", "") == "postmortem") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(postmortemPrompted, 60s)) << prog->Output();
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 5; }, 10s)) << prog->Output();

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
  EXPECT_EQ(SentTexts(tg, kOwnerChat), want);
  // The stranger's updates came before the owner's, so they were fetched too: nothing went back to
  // them (and no task of theirs took the number 1).
  for (const auto& chat : SentChats(tg)) EXPECT_EQ(chat, std::to_string(kOwnerChat));

  for (const auto& cmd : DescendantCommandLines())
    EXPECT_EQ(SecretLeaks("command line " + cmd, cmd), std::vector<std::string>{});
  Clock::duration took{};
  auto status = prog->Stop(SIGTERM, 30s, &took);
  ASSERT_TRUE(status.has_value()) << "not stopped by SIGTERM within 30 s\n" << prog->Output();
  EXPECT_EQ(*status, 0) << prog->Output();
  std::printf("e2e: SIGTERM to exit took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const std::string log = prog->Output();
  EXPECT_NE(log.find("app: signal terminated — shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("corvantis: остановлен"), std::string::npos) << log;
  // The pool stopped its agent server: nothing the program started outlives it.
  EXPECT_EQ(Descendants(), std::vector<std::string>{});
  EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
