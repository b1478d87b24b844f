// What tasks cost, end to end against the stand-in agent server: the figures each answer
// reports are summed per run and per task, shown by "/status", kept across a kill, and a task
// run that reaches its budget is stopped.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/fixture.h"

namespace corvantis::e2e {
namespace {

using nlohmann::json;

class UsageE2E : public SvcRepoTest {
 protected:
  // The analyst proposes the task at once, reporting usage a.
  json script(const json& a, const json& agents) {
    json s = TaskScript(agents);
    s["analyst"] = json::array({{{"text", HealthProposal().dump()}, {"usage", a}}});
    return s;
  }

  static json devCommits(const std::string& file, const json& usage) {
    return {{"edits", {{{"repo", "svc"}, {"files", {{file, "ok\n"}}}, {"commit", "add " + file}}}},
            {"text", "Готово"},
            {"usage", usage}};
  }

  // The owner's command and the program's one answer.
  std::string ask(const std::string& text) {
    const size_t before = Sent().size();
    tg.PushMessage(kOwnerChat, text);
    EXPECT_TRUE(WaitSent(before + 1, 20s)) << prog->Output();
    auto since = SentSince(before);
    return since.empty() ? "" : since.front();
  }

  void waitFinal(const std::string& last, Clock::duration limit = 120s) {
    ASSERT_TRUE(WaitUntil([&] { return !Sent().empty() && Sent().back() == last; }, limit)) << prog->Output();
  }

  static constexpr char kUsageRow[] =
      "tokens_input || '|' || tokens_output || '|' || tokens_reasoning || '|' || tokens_cache_read || '|' || "
      "tokens_cache_write || '|' || cost";
};

// The dev's three steps (two tools and the answer), the reviewer and the analyst that made the
// task add up, per trace and per task, to exactly what their answers reported.
TEST_F(UsageE2E, StatusShowsTheExactSumsOfEveryRunOfTheTask) {
  Script(script({{"input", 1000}, {"output", 200}, {"cost", 0.0625}},
                {{"dev", devCommits("health.txt", {{"input", 2000}, {"output", 300}, {"reasoning", 100},
                                                   {"cache_read", 5000}, {"cost", 0.25}})},
                 {"reviewer", {{"text", kReviewPassed}, {"usage", {{"input", 4000}, {"output", 500}, {"cost", 0.5}}}}}}));
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(Approve());
  ASSERT_NO_FATAL_FAILURE(waitFinal("Задача #1: success"));

  const long n = Prompts("analyst");
  ASSERT_GE(n, 1);
  EXPECT_EQ(q(std::string("SELECT ") + kUsageRow + " FROM traces WHERE task_id = 1 AND agent = 'dev'"),
            "6000|900|300|15000|0|0.75");
  EXPECT_EQ(q(std::string("SELECT ") + kUsageRow + " FROM traces WHERE task_id = 1 AND agent = 'reviewer'"),
            "4000|500|0|0|0|0.5");
  EXPECT_EQ(q("SELECT count(*) || '|' || sum(tokens_input) FROM traces WHERE task_id = 1 AND agent = 'analyst'"),
            std::to_string(n) + "|" + std::to_string(1000 * n));

  const long in = 1000 * n + 6000 + 4000;
  const long out = 200 * n + 900 + 300 + 500;
  const std::string spent = fmt::format("${:.2f} · токены: {} вход, {} выход, из кэша 15000", 0.0625 * n + 1.25, in, out);
  EXPECT_EQ(ask("/status 1"), "Задача #1: success\nРасход: " + spent);
  const std::string all = ask("/status");
  EXPECT_NE(all.find("\nРасход за сегодня: " + spent + "\nЗа 7 дней: " + spent), std::string::npos) << all;
  StopCleanly(*prog, SIGTERM, "SIGTERM");
}

// What the killed run's dev had spent stays on its closed trace; the resumed run's new session
// adds only its own answers.
TEST_F(UsageE2E, AResumedRunDoesNotCountAnyMessageTwice) {
  const json a = {{"input", 10}, {"output", 1}};
  Script(script(a, {{"dev", {{"edits", {{{"repo", "svc"}, {"files", {{"draft.txt", "wip\n"}}}}}},
                             {"hang", true},
                             {"usage", {{"input", 100}, {"output", 10}, {"cost", 0.125}}}}}}));
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(Approve());
  // The write step's figures reach the store while the agent still works.
  ASSERT_TRUE(WaitUntil([&] { return q("SELECT tokens_input FROM traces WHERE agent = 'dev'") == "100"; }, 60s))
      << prog->Output();
  EXPECT_EQ(prog->Stop(SIGKILL, 30s), std::nullopt);

  Script(script(a, {{"dev", devCommits("health.txt", {{"input", 1000}, {"output", 100}, {"cost", 0.25}})},
                    {"reviewer", {{"text", kReviewPassed}, {"usage", {{"input", 7}, {"output", 3}}}}}}));
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(waitFinal("Задача #1: success"));

  EXPECT_EQ(q("SELECT group_concat(status || ':' || tokens_input || '/' || tokens_output || '/' || cost, ' ') FROM "
              "(SELECT * FROM traces WHERE task_id = 1 AND agent = 'dev' ORDER BY id)"),
            "failed:100/10/0.125 success:3000/300/0.75");
  const long n = Prompts("analyst");
  EXPECT_EQ(ask("/status 1"), fmt::format("Задача #1: success\nРасход: ${:.2f} · токены: {} вход, {} выход\n"
                                          "Перезапусков после остановки: 1",
                                          0.875, 10 * n + 100 + 3000 + 7, n + 10 + 300 + 3));
  StopCleanly(*prog, SIGTERM, "SIGTERM");
}

// The reviewer of the second round keeps spending; once the run reaches its dollar budget the
// session is interrupted, the task fails with the reason, and no post-mortem spends more.
TEST_F(UsageE2E, ABudgetCrossedInTheSecondReviewRoundStopsTheTask) {
  rc.maxCostPerTask = "1";
  const json failed = R"({"passed":false,"critical_issues":["нет теста"],"solid_violations":[],"comments":["добавь тест"]})"_json;
  Script(script({{"input", 1}},
                {{"dev", json::array({devCommits("health.txt", {{"input", 10}, {"output", 10}}),
                                      devCommits("health_test.txt", {{"input", 10}, {"output", 10}})})},
                 {"reviewer", json::array({{{"text", failed.dump()}, {"usage", {{"input", 5}, {"cost", 0.25}}}},
                                           {{"progress_ms", 700}, {"usage", {{"input", 5}, {"cost", 0.25}}}}})}}));
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(Approve());
  const std::string stopped = "Задача #1: failed — превышен бюджет задачи ($1.00 из $1.00)";
  ASSERT_NO_FATAL_FAILURE(waitFinal(stopped));
  auto sent = Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"Задача #1: reviewer → dev на доработку (итерация 1)",
                                      "Задача #1: dev → reviewer (итерация 2)", stopped}));
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "failed");
  // The second reviewer was interrupted, its trace says why, and it was not asked again.
  EXPECT_EQ(q("SELECT status || '|' || output || '|' || cost FROM traces WHERE agent = 'reviewer' ORDER BY id DESC"),
            "failed|Остановлено: превышен бюджет задачи ($1.00 из $1.00)|0.75");
  EXPECT_EQ(Prompts("reviewer"), 2);
  long interrupts = 0;
  std::istringstream log(ReadFile(AgentLog()));
  for (std::string line; std::getline(log, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("kind", "") == "interrupt" && j.value("agent", "") == "reviewer") ++interrupts;
  }
  EXPECT_EQ(interrupts, 1);
  // Nothing follows: no post-mortem.
  StopCleanly(*prog, SIGTERM, "SIGTERM");
  EXPECT_EQ(Sent().back(), stopped);
  EXPECT_EQ(Prompts("postmortem"), 0);
  EXPECT_EQ(q("SELECT count(*) FROM traces WHERE agent = 'postmortem'"), "0");
}

}  // namespace
}  // namespace corvantis::e2e
