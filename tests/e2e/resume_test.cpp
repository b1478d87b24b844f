// A task whose run the program's end cut off is taken up at the next start: after a kill, after
// a stop (which does not count), until unseen cuts in a row end it; a branch the cut run pushed
// is built on.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace corvantis::e2e {
namespace {

const char kResumed[] = "Задача #1: прервана остановкой программы, запускаю заново.";

class ResumeE2E : public SvcRepoTest {
 protected:
  // The dev agent's answer for the next runs; the analyst always proposes the task.
  void script(const nlohmann::json& dev) { Script(TaskScript({{"dev", dev}, {"reviewer", {{"text", kReviewPassed}}}})); }

  std::optional<int> stop(int sig) { return prog->Stop(sig, 30s); }

  void waitDevPrompts(int n) {
    ASSERT_TRUE(WaitUntil([&] { return Prompts("dev") >= n; }, 60s)) << prog->Output();
  }
};

const nlohmann::json kHang = {{"hang", true}};

// Killed while the dev agent works; the cut run had already pushed its branch. The next start
// takes the task up (counted), a SIGINT then cuts it again (not counted), and the start after
// that runs it to success on top of the pushed work.
TEST_F(ResumeE2E, KilledRunResumesOnThePushedBranchAndAStopDoesNotCount) {
  script(kHang);
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(Approve());
  ASSERT_NO_FATAL_FAILURE(waitDevPrompts(1));
  ASSERT_EQ(Sent().back(), "Задача #1: running");
  EXPECT_EQ(stop(SIGKILL), std::nullopt);
  ASSERT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "running");

  // What the cut run pushed before it died.
  const std::string branch = "feat/" + q("SELECT task_tag FROM tasks WHERE id = 1");
  ASSERT_EQ(git.BareGit("svc", {"branch", branch, "main"}).exitCode, 0);
  ASSERT_EQ(git.CommitTo("svc", branch, {{"early.txt", "pushed before the kill\n"}}, "pushed before the kill"), "");

  size_t before = Sent().size();
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(waitDevPrompts(2));
  ASSERT_TRUE(WaitSent(before + 2, 10s)) << prog->Output();
  EXPECT_EQ(SentSince(before), (std::vector<std::string>{kResumed, "Задача #1: running"}));
  EXPECT_EQ(q("SELECT cuts_in_row || '|' || resumes FROM task_run_cuts WHERE task_id = 1"), "1|1");
  // The killed run's dev trace was closed at this start.
  EXPECT_EQ(q("SELECT status || '|' || output || '|' || (finished_at IS NOT NULL) FROM traces "
              "WHERE task_id = 1 AND agent = 'dev' ORDER BY id LIMIT 1"),
            "failed|прервано перезапуском|1");

  EXPECT_EQ(stop(SIGINT), 0);
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "running");
  EXPECT_EQ(q("SELECT clean_stop || '|' || cuts_in_row FROM task_run_cuts WHERE task_id = 1"), "1|1");

  script({{"edits", {{{"repo", "svc"}, {"files", {{"health.txt", "ok\n"}}}, {"commit", "add health"}}}},
          {"text", "Готово"}});
  before = Sent().size();
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_TRUE(WaitUntil([&] { return !SentSince(before).empty() && SentSince(before).back() == "Задача #1: success"; }, 120s))
      << prog->Output();
  EXPECT_EQ(SentSince(before), (std::vector<std::string>{kResumed, "Задача #1: running",
                                                     "Задача #1: dev → reviewer (итерация 1)", "Задача #1: success"}));
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "success");
  // The stop was free, and the run's own end cleared the count; the resumes stay on record.
  EXPECT_EQ(q("SELECT clean_stop || '|' || cuts_in_row || '|' || resumes FROM task_run_cuts WHERE task_id = 1"),
            "0|0|2");
  EXPECT_EQ(git.BareGit("svc", {"log", "--format=%s", branch}).output,
            "add health\npushed before the kill\ninitial");
  EXPECT_EQ(git.BareGit("svc", {"show", branch + ":early.txt"}).output, "pushed before the kill");
  EXPECT_EQ(git.BareGit("svc", {"show", branch + ":health.txt"}).output, "ok");

  before = Sent().size();
  tg.PushMessage(kOwnerChat, "/status 1");
  ASSERT_TRUE(WaitSent(before + 1, 20s)) << prog->Output();
  // The stand-in's answers each report 11 tokens in and 7 out: the analyst's, the last dev run's
  // two tool steps and answer, and the reviewer's; the cut runs' hanging steps reported nothing.
  const long answers = Prompts("analyst") + 4;
  EXPECT_EQ(SentSince(before),
            std::vector<std::string>{"Задача #1: success\nРасход: $0.00 · токены: " + std::to_string(11 * answers) +
                                     " вход, " + std::to_string(7 * answers) +
                                     " выход\nПерезапусков после остановки: 2"});
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(SecretLeaks("the log", Output()), std::vector<std::string>{});
}

// A task that is cut by a kill each time it runs is taken up twice, and the third kill in a row
// ends it "failed" with the reason, without a post-mortem.
TEST_F(ResumeE2E, ThreeKillsInARowEndTheTask) {
  script(kHang);
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(Approve());
  for (int kill = 1; kill <= 3; ++kill) {
    SCOPED_TRACE(kill);
    ASSERT_NO_FATAL_FAILURE(waitDevPrompts(kill));
    EXPECT_EQ(stop(SIGKILL), std::nullopt);
    ASSERT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "running");
    const size_t before = Sent().size();
    ASSERT_NO_FATAL_FAILURE(Start(rc));
    if (kill < 3) {
      ASSERT_TRUE(WaitSent(before + 2, 30s)) << prog->Output();
      EXPECT_EQ(SentSince(before), (std::vector<std::string>{kResumed, "Задача #1: running"}));
    } else {
      ASSERT_TRUE(WaitSent(before + 1, 30s)) << prog->Output();
      EXPECT_EQ(SentSince(before),
                std::vector<std::string>{"Задача #1: failed — прервана 3 раз подряд, больше не перезапускаю."});
    }
  }
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "failed");
  EXPECT_EQ(q("SELECT count(*) FROM traces WHERE task_id = 1 AND status = 'running'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM traces WHERE task_id = 1 AND output = 'прервано перезапуском'"), "3");
  // Nothing more happens to it: no new run, no post-mortem.
  const size_t after = Sent().size();
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(Sent().size(), after);
  EXPECT_EQ(Prompts("dev"), 3);
  EXPECT_EQ(q("SELECT count(*) FROM traces WHERE task_id = 1 AND agent = 'postmortem'"), "0");
}

}  // namespace
}  // namespace corvantis::e2e
