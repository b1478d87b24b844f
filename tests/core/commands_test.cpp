// Slash commands of the dialogue, driven through ProcessTurn against a real database file.
#include <gtest/gtest.h>

#include "dialogue_fixture.h"

namespace corvantis::core::dialogue_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kUnknown = "Неизвестная команда. Доступно: /start /cancel /skip /retry N /status N";

// Builds an expected entry in the format of RecordingPublisher::Changes: ch(7, "ready>collecting")
// gives "7:ready>collecting".
std::string ch(int64_t id, const char* change) { return std::to_string(id) + ":" + change; }
std::string n(int64_t id) { return std::to_string(id); }

// Only the agent name differs between the traces built here, which lets the retry test tell which
// ones were kept.
storage::Trace trace(int64_t taskID, const char* agent) {
  storage::Trace t;
  t.TaskID = taskID;
  t.Agent = agent;
  t.Prompt = "p";
  return t;
}

// Letter case and surrounding spaces don't matter, but a known command followed directly by more
// characters, as in "/statusx 5" or "/start5", counts as unknown.
TEST_F(DialogueTest, CommandWordIsMatchedWholeAndCaseInsensitive) {
  int64_t id = NewTask();
  Walk(id, {"collecting"});

  struct Case {
    std::string text;
    std::string reply;
    int64_t taskID;
  };
  // An unknown command answers with the caller's task id, while a known one with a missing or
  // unreadable number answers with 0. Status stays empty in both cases.
  const Case cases[] = {
      {"/foo", kUnknown, id},
      {"/statusx 5", kUnknown, id},
      {"/start5", kUnknown, id},
      {"/RETRY abc", "Укажите номер задачи: `/retry 5`.", 0},
      {"  /Status   ", "Укажите номер задачи: `/status 5`.", 0},
      {"/continue", "Укажите номер задачи: `/continue 5`.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result r = Turn(id, c.text);
    EXPECT_EQ(r.Reply, c.reply);
    EXPECT_EQ(r.TaskID, c.taskID);
    EXPECT_EQ(r.Status, "");
  }

  // Seeded so that the empty history below proves "/START" cleared it. The task is already
  // collecting, yet a change event is still expected, and the decider isn't consulted.
  ASSERT_FALSE(core.Store->AppendHistory(ctx, id, "user", "старая беседа"));
  Result r = Turn(id, "/START");
  EXPECT_EQ(r.Status, "collecting");
  EXPECT_THAT(History(id), IsEmpty());
  EXPECT_THAT(decider->calls, IsEmpty());
  EXPECT_THAT(events->Changes(), ElementsAre(ch(id, "collecting>collecting")));
}

// The title and repos are set up front to show that "/start" resets the status and the history but
// leaves the draft fields of the stored task alone.
TEST_F(DialogueTest, StartKeepsDraftAndClearsConversation) {
  storage::Task t;
  t.Title = "Черновик";
  t.Repos = {"api"};
  int64_t id = NewTask(t);
  Walk(id, {"collecting", "ready"});
  ASSERT_FALSE(core.Store->AppendHistory(ctx, id, "user", "раз"));

  Result r = Turn(id, "/start");
  EXPECT_EQ(r.TaskID, id);
  EXPECT_EQ(r.Status, "collecting");
  storage::Task stored = Get(id);
  EXPECT_EQ(stored.Status, "collecting");
  EXPECT_EQ(stored.Title, "Черновик");
  EXPECT_EQ(stored.Repos, (std::vector<std::string>{"api"}));
  EXPECT_THAT(History(id), IsEmpty());
  EXPECT_THAT(events->Changes(), ElementsAre(ch(id, "ready>collecting")));
}

TEST_F(DialogueTest, CancelAndSkipOnReady) {
  int64_t id = NewTask();
  Walk(id, {"collecting", "ready"});

  // On a ready task "/skip" only answers with a hint. The checks after it show that nothing is
  // stored or published, so the single event expected at the end comes from "/cancel".
  Result r = Turn(id, "/skip");
  EXPECT_EQ(r.Reply, "Напишите «создавай» — или правьте текст.");
  EXPECT_EQ(r.Status, "ready");
  EXPECT_EQ(Get(id).Status, "ready");
  EXPECT_THAT(decider->calls, IsEmpty());
  EXPECT_THAT(events->Changes(), IsEmpty());

  r = Turn(id, "/cancel");
  EXPECT_EQ(r.Reply, "🚫 Отменил.");
  EXPECT_EQ(r.TaskID, id);
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(Get(id).Status, "cancelled");
  EXPECT_THAT(events->Changes(), ElementsAre(ch(id, "ready>cancelled")));
}

// The second task holds a postmortem trace of its own, so a removal that forgot to filter by task
// would show up at the end.
TEST_F(DialogueTest, RetryReopensFailedTaskAndRemovesOnlyPostmortemTraces) {
  int64_t id = NewTask();
  int64_t other = NewTask();
  Walk(id, {"collecting", "ready", "approved", "running", "failed"});
  ASSERT_FALSE(core.Store->AppendHistory(ctx, id, "user", "старый диалог"));
  // Only the first pair spells out its type; the braced ones after it take that type from the
  // list. Two postmortem traces are placed around the reviewer's, so removing just one of them, or
  // everything after the first, would fail.
  for (auto [task, agent] : {std::pair{id, "dev"}, {id, "postmortem"}, {id, "reviewer"}, {id, "postmortem"},
                             {other, "postmortem"}}) {
    storage::Trace t = trace(task, agent);
    ASSERT_TRUE(core.Store->AppendTrace(ctx, t));
  }

  // The command names its task; the caller's task id is not used.
  Result r = Turn(0, " /retry  " + n(id) + " ");
  EXPECT_EQ(r.Reply, "Задача перезапущена. Опишите, что меняем:");
  EXPECT_EQ(r.TaskID, id);
  EXPECT_EQ(r.Status, "collecting");
  EXPECT_EQ(Get(id).Status, "collecting");
  EXPECT_THAT(History(id), IsEmpty());
  EXPECT_THAT(events->Changes(), ElementsAre(ch(id, "failed>collecting")));

  auto agents = [&](int64_t task) {
    auto traces = core.Store->GetTraces(ctx, task);
    EXPECT_TRUE(traces);
    std::vector<std::string> out;
    for (const auto& t : *traces) out.push_back(t.Agent);
    return out;
  };
  // The survivors must also keep the order in which they were appended.
  EXPECT_THAT(agents(id), ElementsAre("dev", "reviewer"));
  EXPECT_THAT(agents(other), ElementsAre("postmortem"));
}

// Three outcomes are told apart: a finished task is refused but still named in TaskID, an
// unreadable number gets the usage hint, and a readable number without a task gets "not found".
// The last two give TaskID 0 and an empty status.
TEST_F(DialogueTest, RetryRefusesFinishedTaskAndAnswersBadNumbers) {
  int64_t id = NewTask();
  Walk(id, {"collecting", "ready", "approved", "running", "success"});
  ASSERT_FALSE(core.Store->AppendHistory(ctx, id, "user", "история"));

  // The fixture sets no PullRequests on the core, so a "success" task is refused here; with one
  // set, the same command takes another path, tested further down.
  Result r = Turn(0, "/retry " + n(id));
  EXPECT_EQ(r.Reply, "Задачу #" + n(id) + " нельзя перезапустить — она завершена (success). Создайте новую через /start.");
  EXPECT_EQ(r.TaskID, id);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(Get(id).Status, "success");
  EXPECT_THAT(History(id), ElementsAre("user: история"));

  // Only one positive number in plain ASCII digits counts. Signs are refused even in "+5", zero is
  // refused however many digits it has, "5 6" is one argument too many, and the last entry is a
  // digit from another script.
  for (const char* arg : {"", "abc", "-3", "0", "000", "+5", "5 6", "٣"}) {
    SCOPED_TRACE(arg);
    r = Turn(0, std::string("/retry ") + arg);
    EXPECT_EQ(r.Reply, "Укажите номер задачи: `/retry 5`.");
    EXPECT_EQ(r.TaskID, 0);
    EXPECT_EQ(r.Status, "");
  }

  r = Turn(0, "/retry 12345");
  EXPECT_EQ(r.Reply, "Задача #12345 не найдена.");
  EXPECT_EQ(r.TaskID, 0);
  EXPECT_EQ(r.Status, "");
  EXPECT_THAT(events->Changes(), IsEmpty());
}

// The caller's task and the task asked about differ on purpose: the reply, TaskID and Status must
// all describe the one named in the command.
TEST_F(DialogueTest, StatusAsksProberOnlyForRunningTasks) {
  int64_t running = NewTask();
  Walk(running, {"collecting", "ready", "approved", "running"});
  int64_t collecting = NewTask();
  Walk(collecting, {"collecting"});
  const std::string line = "Задача #" + n(running) + ": running";

  struct Case {
    const char* name;
    bool active;
    std::string text;
    std::string want;
  };
  // The live text is appended only when the prober reports activity and the text isn't empty;
  // otherwise the plain status line stands alone, without a trailing newline.
  const Case cases[] = {
      {"active agent", true, "агент dev\nработает 2m", line + "\nагент dev\nработает 2m"},
      {"no activity", false, "stale", line},
      {"active but empty", true, "", line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prober->active = c.active;
    prober->text = c.text;
    Result r = Turn(collecting, "/status " + n(running));
    EXPECT_EQ(r.Reply, c.want);
    EXPECT_EQ(r.TaskID, running);
    EXPECT_EQ(r.Status, "running");
  }
  // The prober was asked in all three cases, including those whose answer was dropped.
  EXPECT_THAT(prober->probed, ElementsAre(running, running, running));

  // The prober would now answer for whatever task it is asked about, so the plain reply and the
  // unchanged count of 3 show that a collecting task never reaches it.
  prober->active = true;
  prober->text = "не должно попасть";
  Result r = Turn(0, "/status " + n(collecting));
  EXPECT_EQ(r.Reply, "Задача #" + n(collecting) + ": collecting");
  EXPECT_EQ(prober->probed.size(), 3u);

  // The prober is optional: without one, even a running task gets just its status line.
  core.Live = nullptr;
  EXPECT_EQ(Turn(0, "/status " + n(running)).Reply, line);

  r = Turn(0, "/status 12");
  EXPECT_EQ(r.Reply, "Задача #12 не найдена.");
  EXPECT_EQ(r.TaskID, 0);
  EXPECT_EQ(r.Status, "");
  EXPECT_THAT(events->Changes(), IsEmpty());
}

// A task taken up again after its run was cut off says how often, after the live view.
TEST_F(DialogueTest, StatusCountsResumesAfterACut) {
  int64_t id = NewTask();
  Walk(id, {"collecting", "ready", "approved", "running"});
  const std::string line = "Задача #" + n(id) + ": ";
  EXPECT_EQ(Turn(0, "/status " + n(id)).Reply, line + "running");

  // The two counters differ so that the reply shows which one is used: the 2 comes from Resumes,
  // not from CutsInRow. The task goes back to "approved", hence the extra step to "running" below.
  ASSERT_TRUE(core.Store->RecoverCutRun(ctx, id, "approved", storage::RunCuts{.CutsInRow = 1, .Resumes = 2},
                                        "прервано перезапуском", storage::Now()));
  Walk(id, {"running"});
  prober->active = true;
  prober->text = "агент dev";
  EXPECT_EQ(Turn(0, "/status " + n(id)).Reply, line + "running\nагент dev\nПерезапусков после остановки: 2");
  // The prober is still active here, yet its text is gone once the task has finished, while the
  // resume count stays.
  Walk(id, {"success"});
  EXPECT_EQ(Turn(0, "/status " + n(id)).Reply, line + "success\nПерезапусков после остановки: 2");
}

// A finished task's pull requests: "/status N" shows them, and "/retry N" (only with a git host
// set up) opens or updates them instead of refusing; the task stays "success".
TEST_F(DialogueTest, PullRequestsOfAFinishedTaskAreShownAndRetried) {
  // Stands in for the git host: it records which tasks were asked about and returns a fixed text,
  // which must come back unchanged as the reply.
  struct Refresher : PullRequester {
    std::vector<int64_t> asked;
    std::string Refresh(const base::ContextPtr&, const storage::Task& task) override {
      asked.push_back(task.ID);
      return "Задача #" + std::to_string(task.ID) + ": pull request: https://h/team/api/pulls/1";
    }
  };
  int64_t id = NewTask();
  Walk(id, {"collecting", "ready", "approved", "running", "success"});
  const std::string line = "Задача #" + n(id) + ": ";
  ASSERT_FALSE(core.Store->PutPullRequest(ctx, id, {"team/api", "https://h/team/api/pulls/1", "", 1}));
  EXPECT_EQ(Turn(0, "/status " + n(id)).Reply, line + "success\npull request: https://h/team/api/pulls/1");
  // An entry with an empty link and an error text is shown as not created, with the repository and
  // the reason. It follows the first entry, which stays in place because the repositories differ.
  ASSERT_FALSE(core.Store->PutPullRequest(ctx, id, {"team/web", "", "gitea: host unreachable", 1}));
  EXPECT_EQ(Turn(0, "/status " + n(id)).Reply, line + "success\npull request: https://h/team/api/pulls/1\n"
                                                      "pull request не создан: team/web: gitea: host unreachable");

  auto refresher = std::make_shared<Refresher>();
  // From here on "/retry" on a "success" task calls Refresh, where without this it would be
  // refused.
  core.PullRequests = refresher;
  Result r = Turn(0, "/retry " + n(id));
  EXPECT_EQ(r.Reply, line + "pull request: https://h/team/api/pulls/1");
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(refresher->asked, std::vector<int64_t>{id});
  EXPECT_EQ(Get(id).Status, "success");
  // Other finished tasks are still refused.
  int64_t cancelled = NewTask();
  // Cancelled tasks don't qualify even with a requester set, so the count of calls must stay at 1.
  Walk(cancelled, {"cancelled"});
  EXPECT_TRUE(Turn(0, "/retry " + n(cancelled)).Reply.starts_with("Задачу #" + n(cancelled) + " нельзя перезапустить"));
  EXPECT_EQ(refresher->asked.size(), 1u);
}

// The last review's answer per acceptance criterion, kept with its trace, closes the status.
TEST_F(DialogueTest, StatusShowsTheLastReviewsCriteria) {
  int64_t id = NewTask();
  Walk(id, {"collecting", "ready", "approved", "running", "success"});
  const std::string line = "Задача #" + n(id) + ": success";
  // Checked before a review exists: without criteria the status has no heading for them.
  EXPECT_EQ(Turn(0, "/status " + n(id)).Reply, line);

  storage::Trace review{.TaskID = id, .Agent = "reviewer"};
  ASSERT_TRUE(core.Store->AppendTrace(ctx, review).has_value());
  // The criteria are attached by trace id, so the trace has to be appended first. A met criterion
  // prints its number and text; for an unmet one the note follows after a dash.
  ASSERT_FALSE(core.Store->SetTraceCriteria(ctx, review.ID,
                                            {{1, "есть тест", true, true, ""}, {2, "README", false, true, "не обновлён"}}));
  EXPECT_EQ(Turn(0, "/status " + n(id)).Reply,
            line + "\nКритерии приёмки (последнее ревью):\n✅ 1. есть тест\n❌ 2. README — не обновлён");
}

// The command reads the task and changes nothing: the status stays "timeout" and no event is
// published, whether or not the task exists.
TEST_F(DialogueTest, ContinueOnlyReports) {
  int64_t id = NewTask();
  Walk(id, {"collecting", "ready", "approved", "running", "timeout"});
  Result r = Turn(0, "/continue " + n(id));
  EXPECT_EQ(r.Reply, "Задача #" + n(id) + " в статусе timeout. Резюм сессии — пока не реализован.");
  EXPECT_EQ(r.TaskID, id);
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(Get(id).Status, "timeout");
  EXPECT_EQ(Turn(0, "/continue 77").Reply, "Задача #77 не найдена.");
  EXPECT_THAT(events->Changes(), IsEmpty());
}

}  // namespace
}  // namespace corvantis::core::dialogue_test
