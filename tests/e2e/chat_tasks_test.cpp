// One owner chat, task after task without waiting: the worker's two slots run two of them while
// the third waits for a slot, the chat's messages go to the task being talked over, "/status"
// lists what is in flight, and "/cancel" with nothing in dialogue stops the running task.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace corvantis::e2e {
namespace {

const char kGreeting[] =
    "⚡ Corvantis на связи. Опишите задачу — я помогу её продумать. (команды: /cancel — отмена, /skip — хватит "
    "вопросов, /retry N — перезапустить задачу, /status N — статус)";
const char kStillRunning[] =
    "⏳ Задача ещё выполняется воркером. Дождитесь результата, или /cancel чтобы остановить.";

// The analyst's proposal of task `name` in repository repo.
std::string proposal(const std::string& name, const std::string& repo) {
  return nlohmann::json{{"phase", "propose"},
                        {"title", "Задача " + name},
                        {"goal", "Файл " + name},
                        {"repos", {repo}},
                        {"why", "Проверка"},
                        {"ac", "файл есть"}}
      .dump();
}

class ChatTasksE2E : public SvcRepoTest {
 protected:
  void SetUp() override {
    SvcRepoTest::SetUp();
    ASSERT_EQ(git.CreateRepo("api", {{"README.md", "# api\n"}}), "");
    ASSERT_EQ(git.CreateRepo("web", {{"README.md", "# web\n"}}), "");
    // A confined agent server is started again for a checkout cloned after it, once no run is on
    // it: a second task's first clone would wait for the first task's dev run to end.
    rc.sandbox = "off";
    // The dev runs wait for the test, showing no progress meanwhile.
    rc.idleTimeout = "10m";
  }

  // The dev agent of task name writes its file and commits, then answers once the test
  // releases it.
  nlohmann::json dev(const std::string& name, const std::string& repo) const {
    return {{"match", "Задача " + name},
            {"edits", {{{"repo", repo}, {"files", {{name + ".txt", "ok\n"}}}, {"commit", "add " + name}}}},
            {"until_file", release(name).string()},
            {"text", "Готово"}};
  }
  fs::path release(const std::string& name) const { return AgentIO() / ("release-" + name); }

  size_t count(const std::string& text) const {
    auto all = Sent();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
  // The first message to the owner that begins with prefix, waited for.
  std::string waitFor(const std::string& prefix, Clock::duration limit = 30s) const {
    std::string found;
    WaitUntil(
        [&] {
          for (const auto& m : Sent()) {
            if (m.starts_with(prefix)) {
              found = m;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  void say(const std::string& text) { tg.PushMessage(kOwnerChat, text); }
  std::string statuses() const { return q("SELECT group_concat(status, ' ') FROM (SELECT status FROM tasks ORDER BY id)"); }
};

TEST_F(ChatTasksE2E, ThreeTasksInARowTwoRunAtOnceAndTheChatFollowsTheDialogue) {
  Script({{"analyst",
           {{{"match", "DELTA"}, {"text", proposal("CHARLIE", "web")}},
            {{"match", "CHARLIE"}, {"text", R"({"phase":"ask","chat_reply":"Уточню CHARLIE","questions":["Где лежит файл?"]})"}},
            {{"match", "ALPHA"}, {"text", proposal("ALPHA", "svc")}},
            {{"match", "BRAVO"}, {"text", proposal("BRAVO", "api")}}}},
          {"dev", {dev("ALPHA", "svc"), dev("BRAVO", "api"), dev("CHARLIE", "web")}},
          {"reviewer", {{"text", kReviewPassed}}},
          {"*", {{"text", "ok"}}}});
  ASSERT_NO_FATAL_FAILURE(Start(rc));

  // Task 1, then at once task 2: the first is approved (or already running) when "/start" comes.
  say("/start");
  say("ALPHA: нужен файл в svc");
  say("создавай");
  ASSERT_NE(waitFor("✅ Задача #1 одобрена"), "") << prog->Output();
  say("/start");
  ASSERT_TRUE(WaitUntil([&] { return count(kGreeting) == 2; }, 30s)) << prog->Output();
  say("BRAVO: нужен файл в api");
  say("создавай");
  ASSERT_NE(waitFor("✅ Задача #2 одобрена"), "") << prog->Output();
  say("/start");
  ASSERT_TRUE(WaitUntil([&] { return count(kGreeting) == 3; }, 30s)) << prog->Output();
  say("CHARLIE: нужен файл");
  ASSERT_EQ(waitFor("Уточню CHARLIE"), "Уточню CHARLIE\n1. Где лежит файл?") << prog->Output();

  // Both slots busy with tasks 1 and 2; the message goes to task 3, in dialogue.
  ASSERT_TRUE(WaitUntil([&] { return Prompts("dev") == 2; }, 60s)) << prog->Output();
  EXPECT_EQ(statuses(), "running running collecting");
  say("DELTA: в репозитории web");
  ASSERT_NE(waitFor("📋 **Черновик задачи #3**"), "") << prog->Output();
  EXPECT_EQ(q("SELECT group_concat(content, ' | ') FROM task_history WHERE task_id = 3 AND role = 'user'"),
            "CHARLIE: нужен файл | DELTA: в репозитории web");
  EXPECT_EQ(q("SELECT count(*) FROM task_history WHERE content LIKE 'DELTA%'"), "1");
  say("создавай");
  ASSERT_NE(waitFor("✅ Задача #3 одобрена"), "") << prog->Output();

  say("/status");
  EXPECT_EQ(waitFor("Задачи в работе:"),
            "Задачи в работе:\n#1 Задача ALPHA — running\n#2 Задача BRAVO — running\n#3 Задача CHARLIE — approved")
      << prog->Output();
  // No free slot: task 3 waits.
  EXPECT_EQ(statuses(), "running running approved");
  EXPECT_EQ(Prompts("dev"), 2);

  // Task 1 ends; its slot takes task 3.
  WriteFile(release("ALPHA"), "");
  ASSERT_NE(waitFor("Задача #3: running", 60s), "") << prog->Output();
  ASSERT_TRUE(WaitUntil([&] { return Prompts("dev") == 3; }, 30s)) << prog->Output();
  WriteFile(release("BRAVO"), "");
  ASSERT_NE(waitFor("Задача #2: success", 60s), "") << prog->Output();
  EXPECT_EQ(statuses(), "success success running");
  {
    const auto all = Sent();
    auto at = [&](const std::string& m) { return std::find(all.begin(), all.end(), m) - all.begin(); };
    EXPECT_LT(at("Задача #1: success"), at("Задача #3: running")) << "task 3 started before a slot was free";
  }
  EXPECT_EQ(git.BareGit("svc", {"show", "feat/" + q("SELECT task_tag FROM tasks WHERE id = 1") + ":ALPHA.txt"}).output,
            "ok");
  EXPECT_EQ(git.BareGit("api", {"show", "feat/" + q("SELECT task_tag FROM tasks WHERE id = 2") + ":BRAVO.txt"}).output,
            "ok");

  // Nothing in dialogue now: text gets the still-running answer, "/cancel" stops task 3.
  say("ещё вопрос");
  ASSERT_TRUE(WaitUntil([&] { return count(kStillRunning) == 1; }, 30s)) << prog->Output();
  say("/cancel");
  ASSERT_NE(waitFor("🚫 Отменил."), "") << prog->Output();
  EXPECT_EQ(statuses(), "success success cancelled");

  // Every status message came once, none of a turn failed.
  for (const char* m : {"Задача #1: running", "Задача #2: running", "Задача #3: running", "Задача #1: success",
                        "Задача #2: success"}) {
    EXPECT_EQ(count(m), 1u) << m;
  }
  for (const auto& m : Sent()) EXPECT_FALSE(m.starts_with("Ошибка")) << m;
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM"));
}

}  // namespace
}  // namespace corvantis::e2e
