// The program against a fake git host of each kind: a finished task gets its pull request with
// the task's text and the owner hears of it; "/retry N" brings the same request up to date; two
// repositories get two requests linking each other; every way the host can fail keeps "success",
// says why, and the next try opens exactly one. The token is in no URL, log line or database.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "e2e/fixture.h"
#include "fixtures/fake_forge/fake_forge.h"

namespace corvantis::e2e {
namespace {

using fixtures::FakeForge;

const char kBody[] =
    "## Цель\n\nДобавить файл health.txt\n\n"
    "## Зачем\n\nМониторинг\n\n"
    "## Критерии приёмки\n\n- health.txt содержит ok\n\n"
    "## Ревью\n\nРаундов ревью: 1; последнее ревью пройдено.\n\n"
    "---\nОткрыт Corvantis для задачи #1.\n";

class ForgeE2E : public ProgramTest, public ::testing::WithParamInterface<FakeForge::Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tg.Start());
    ASSERT_GT(git.Start(), 0);
    ASSERT_TRUE(forge.Start());
    rc = Config();
    // Repositories live under the owner (group) "team" of the host.
    rc.gitBaseURL = git.BaseURL() + "/team";
    rc.forge = kindName();
    rc.forgeAPIURL = forge.APIURL();
    rc.forgeTimeout = "1s";
  }
  void TearDown() override {
    StopRuns();
    forge.Stop();
    ProgramTest::TearDown();
  }

  std::string kindName() const { return FakeForge::Name(GetParam()); }
  // The dev agent adds health.txt to each repository and commits; the reviewer passes it.
  void script(const std::vector<std::string>& repos) {
    nlohmann::json edits = nlohmann::json::array();
    for (const auto& r : repos) edits.push_back({{"repo", r}, {"files", {{"health.txt", "ok\n"}}}, {"commit", "add health"}});
    auto proposal = HealthProposal();
    proposal["repos"] = repos;
    Script(TaskScript({{"analyst", {{{"text", proposal.dump()}}}},
                       {"dev", {{"edits", edits}, {"text", "Готово"}}},
                       {"reviewer", {{"text", kReviewPassed}}}}));
  }
  // Sends text and waits for the one answer.
  std::string ask(const std::string& text) {
    const size_t before = Sent().size();
    tg.PushMessage(kOwnerChat, text);
    if (!WaitSent(before + 1, 90s)) return "<no answer> " + prog->Output();
    return SentSince(before).front();
  }
  // "/status N" without its spending line, which the stand-in's figures decide.
  std::string statusOf1() {
    std::string out;
    std::string text = ask("/status 1");
    for (size_t start = 0; start <= text.size();) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      if (!line.starts_with("Расход: ")) out += (out.empty() ? "" : "\n") + line;
      start = nl + 1;
    }
    return out;
  }
  std::string q(const std::string& sql) {
    auto rows = QueryDB(rc.db, sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  void expectNoTokenLeak() {
    for (const auto& r : forge.Requests()) {
      EXPECT_EQ(r.path.find(kGitToken), std::string::npos) << r.path;
      EXPECT_EQ(r.query.find(kGitToken), std::string::npos) << r.query;
      const std::string want = (GetParam() == FakeForge::Kind::Gitea ? "token " : "Bearer ") + std::string(kGitToken);
      if (r.status != 0) {
        EXPECT_EQ(r.authorization, want) << r.method << " " << r.path;
      }
    }
    EXPECT_EQ(SecretLeaks("the log", Output()), std::vector<std::string>{});
    EXPECT_EQ(SecretLeaksInFiles(rc.db), std::vector<std::string>{});
  }

  FakeForge forge{GetParam(), kGitToken};
  RunConfig rc;
};

TEST_P(ForgeE2E, SuccessOpensTheRequestRetryUpdatesItAndFailuresKeepSuccess) {
  ASSERT_EQ(git.CreateRepo("team/svc", {{"README.md", "# svc\n"}}), "");
  script({"svc"});
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  const size_t before = Sent().size();
  ASSERT_NO_FATAL_FAILURE(Approve());
  ASSERT_TRUE(WaitUntil([&] { return !Sent().empty() && Sent().back().starts_with("Задача #1: pull request"); }, 120s))
      << prog->Output();

  auto pulls = forge.Pulls();
  ASSERT_EQ(pulls.size(), 1u);
  const std::string tag = q("SELECT task_tag FROM tasks WHERE id = 1");
  EXPECT_EQ(pulls[0].repo, "team/svc");
  EXPECT_EQ(pulls[0].head, "feat/" + tag);
  EXPECT_EQ(pulls[0].base, "main");
  EXPECT_EQ(pulls[0].title, "Эндпоинт здоровья");
  EXPECT_EQ(pulls[0].body, kBody);
  const std::string url = pulls[0].url;
  auto sent = SentSince(before + 2);
  EXPECT_EQ(sent, (std::vector<std::string>{"✅ Задача #1 одобрена. Запускаю выполнение.", "Задача #1: running",
                                            "Задача #1: dev → reviewer (итерация 1)", "Задача #1: success",
                                            "Задача #1: pull request: " + url}));
  EXPECT_EQ(statusOf1(), "Задача #1: success\npull request: " + url);
  EXPECT_EQ(q("SELECT repo || '|' || url FROM task_pull_requests WHERE task_id = 1"), "svc|" + url);

  // Changed by hand on the host: "/retry 1" brings the same request back to the task's text.
  forge.EditPull(pulls[0].number, "поправлено руками", "");
  EXPECT_EQ(ask("/retry 1"), "Задача #1: pull request: " + url);
  pulls = forge.Pulls();
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].title, "Эндпоинт здоровья");
  EXPECT_EQ(pulls[0].body, kBody);

  // Each failure: the reason goes to the owner, the task stays "success", and nothing new is
  // opened; the next try (the host mended) still finds the one request.
  struct Case {
    const char* name;
    std::function<void()> fail, heal;
    std::string reason;
  };
  const std::string host = kindName();
  const Case cases[] = {
      {"401", [&] { forge.FailWith(401); }, [&] { forge.FailWith(0); }, host + ": access denied (HTTP 401)"},
      {"403", [&] { forge.FailWith(403); }, [&] { forge.FailWith(0); }, host + ": access denied (HTTP 403)"},
      {"422", [&] { forge.FailWith(422); }, [&] { forge.FailWith(0); }, host + ": request rejected (HTTP 422)"},
      {"down", [&] { forge.SetDown(true); }, [&] { forge.SetDown(false); }, host + ": host unreachable"},
      {"timeout", [&] { forge.Hang(true); }, [&] { forge.Hang(false); }, host + ": host unreachable: нет ответа за 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forge.EditPull(pulls[0].number, "снова руками", "");
    c.fail();
    const std::string answer = ask("/retry 1");
    c.heal();
    EXPECT_TRUE(answer.starts_with("Задача #1: pull request не создан: " + c.reason)) << answer;
    EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "success");
    EXPECT_EQ(q("SELECT url FROM task_pull_requests WHERE task_id = 1"), url);
    EXPECT_EQ(ask("/retry 1"), "Задача #1: pull request: " + url);
    ASSERT_EQ(forge.Pulls().size(), 1u);
    EXPECT_EQ(forge.Pulls()[0].title, "Эндпоинт здоровья");
  }
  EXPECT_NE(Output().find("worker: task 1: pull request svc не создан: " + host + ": access denied (HTTP 401)"),
            std::string::npos);
  EXPECT_EQ(git.BareGit("team/svc", {"show", "feat/" + tag + ":health.txt"}).output, "ok");
  expectNoTokenLeak();
}

TEST_P(ForgeE2E, TwoRepositoriesGetTwoRequestsLinkingEachOther) {
  ASSERT_EQ(git.CreateRepo("team/svc", {{"README.md", "# svc\n"}}), "");
  ASSERT_EQ(git.CreateRepo("team/web", {{"README.md", "# web\n"}}), "");
  script({"svc", "web"});
  forge.FailWith(401);  // the first try fails; the retry opens both
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(Approve());
  ASSERT_TRUE(WaitUntil([&] { return !Sent().empty() && Sent().back().starts_with("Задача #1: pull request"); }, 120s))
      << prog->Output();
  EXPECT_EQ(Sent().back(), "Задача #1: pull request не создан: svc: " + kindName() +
                               ": access denied (HTTP 401): " +
                               (GetParam() == FakeForge::Kind::GitHub ? "Bad credentials" : "token is required") +
                               " — проверьте git.token и его права\n"
                               "Задача #1: pull request не создан: web: " + kindName() +
                               ": access denied (HTTP 401): " +
                               (GetParam() == FakeForge::Kind::GitHub ? "Bad credentials" : "token is required") +
                               " — проверьте git.token и его права");
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "success");
  forge.FailWith(0);

  const std::string answer = ask("/retry 1");
  auto pulls = forge.Pulls();
  ASSERT_EQ(pulls.size(), 2u);
  std::sort(pulls.begin(), pulls.end(), [](const auto& a, const auto& b) { return a.repo < b.repo; });
  EXPECT_EQ(pulls[0].repo, "team/svc");
  EXPECT_EQ(pulls[1].repo, "team/web");
  EXPECT_EQ(answer, "Задача #1: pull request: " + pulls[0].url + "\nЗадача #1: pull request: " + pulls[1].url);
  EXPECT_NE(pulls[0].body.find("## Pull request в других репозиториях задачи\n\n- web: " + pulls[1].url + "\n"),
            std::string::npos)
      << pulls[0].body;
  EXPECT_NE(pulls[1].body.find("- svc: " + pulls[0].url + "\n"), std::string::npos) << pulls[1].body;
  for (const auto& p : pulls) EXPECT_EQ(p.head, "feat/" + q("SELECT task_tag FROM tasks WHERE id = 1"));
  EXPECT_EQ(statusOf1(), "Задача #1: success\npull request: " + pulls[0].url + "\npull request: " + pulls[1].url);
  expectNoTokenLeak();
}

// The team reviews the request: an approval, the program's own comment and what was already
// seen start nothing, across a restart too; a review asking for a change starts a second dev
// run on the same branch with the comments in its prompt, whose commit is pushed there, the
// request's text brought up to date once and one reply posted. A merged request is left alone.
TEST_P(ForgeE2E, ReviewCommentsGoBackToTheDevOnTheSameBranch) {
  ASSERT_EQ(git.CreateRepo("team/svc", {{"README.md", "# svc\n"}}), "");
  auto proposal = HealthProposal();
  proposal["repos"] = {"svc"};
  Script(TaskScript(
      {{"analyst", {{{"text", proposal.dump()}}}},
       {"dev",
        {{{"match", "Замечания к pull request:"},
          {"edits", {{{"repo", "svc"}, {"files", {{"health.txt", "ok\nchecked\n"}}}, {"commit", "check health"}}}},
          {"text", "Учёл"}},
         {{"edits", {{{"repo", "svc"}, {"files", {{"health.txt", "ok\n"}}}, {"commit", "add health"}}}},
          {"text", "Готово"}}}},
       {"reviewer", {{"text", kReviewPassed}}}}));
  rc.forgePoll = "200ms";
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(Approve());
  ASSERT_TRUE(WaitUntil([&] { return !Sent().empty() && Sent().back().starts_with("Задача #1: pull request"); }, 120s))
      << prog->Output();
  ASSERT_EQ(forge.Pulls().size(), 1u);
  const auto pull = forge.Pulls()[0];
  const std::string branch = "feat/" + q("SELECT task_tag FROM tasks WHERE id = 1");
  const std::string me = "corvantis-bot";
  auto edits = [&] {
    const auto reqs = forge.Requests();
    return std::count_if(reqs.begin(), reqs.end(), [](const auto& r) {
      return r.method == "PATCH" || r.method == "PUT";
    });
  };
  // Reads of the request's feedback so far (one per pass of the watcher).
  auto passes = [&] {
    const bool lab = GetParam() == FakeForge::Kind::GitLab;
    const auto reqs = forge.Requests();
    return std::count_if(reqs.begin(), reqs.end(), [&](const auto& r) {
      return r.method == "GET" && (lab ? r.path.ends_with("/notes")
                                       : r.path.ends_with("/comments") && r.path.find("/issues/") != std::string::npos);
    });
  };
  auto waitPasses = [&](long n) {
    const long from = passes();
    return WaitUntil([&] { return passes() >= from + n; }, 90s);
  };

  // Nothing that asks for a change: an approval (with words), the program's own comment.
  forge.AddReview(pull.number, "alice", FakeForge::Verdict::Approve, "LGTM");
  forge.AddReview(pull.number, "alice", FakeForge::Verdict::Approve, "");
  const int64_t own = forge.AddComment(pull.number, me, "Открыт Corvantis");
  ASSERT_TRUE(WaitUntil([&] { return std::stoll("0" + q("SELECT seen_comment FROM task_pull_requests")) >= own; }, 90s))
      << prog->Output();
  ASSERT_TRUE(waitPasses(2));
  EXPECT_EQ(Prompts("dev"), 1);
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "success");

  // A restart in between: what was seen stays seen.
  EXPECT_EQ(prog->Stop(SIGTERM, 90s), 0);
  const size_t sentBefore = Sent().size();
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_TRUE(waitPasses(2)) << prog->Output();
  EXPECT_EQ(Prompts("dev"), 1);
  EXPECT_EQ(SentSince(sentBefore), std::vector<std::string>{});

  // A review asking for a change, with a line comment.
  const long editsBefore = edits();
  forge.AddReview(pull.number, "bob", FakeForge::Verdict::RequestChanges, "Проверь содержимое",
                  {{"health.txt", 1, "Добавь строку checked"}});
  ASSERT_TRUE(WaitUntil([&] { return !forge.Posted().empty() && Sent().size() >= sentBefore + 5; }, 120s))
      << prog->Output();
  EXPECT_EQ(SentSince(sentBefore),
            (std::vector<std::string>{"Задача #1: замечания из pull request → dev", "Задача #1: running",
                                      "Задача #1: dev → reviewer (итерация 1)", "Задача #1: success",
                                      "Задача #1: pull request: " + pull.url}));
  EXPECT_EQ(Prompts("dev"), 2);
  const std::string prompt =
      q("SELECT prompt FROM traces WHERE task_id = 1 AND agent = 'dev' ORDER BY id DESC LIMIT 1");
  EXPECT_NE(prompt.find("\n\nЗамечания к pull request:\n"
                        "- bob (svc): Проверь содержимое\n"
                        "- bob (svc/health.txt:1): Добавь строку checked\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("LGTM"), std::string::npos);
  EXPECT_EQ(prompt.find("Открыт Corvantis"), std::string::npos);

  // Same branch, the earlier commit kept and the new one on top; one edit, one reply.
  EXPECT_EQ(git.BareGit("team/svc", {"log", "--format=%s", "main.." + branch}).output, "check health\nadd health");
  const std::string head = git.BareGit("team/svc", {"log", "-1", "--format=%h", branch}).output;
  ASSERT_EQ(forge.Posted().size(), 1u);
  EXPECT_EQ(forge.Posted()[0].pull, pull.number);
  EXPECT_EQ(forge.Posted()[0].body, "Учёл замечания: " + head + " check health");
  EXPECT_EQ(edits(), editsBefore + 1);
  ASSERT_EQ(forge.Pulls().size(), 1u);
  EXPECT_NE(forge.Pulls()[0].body.find("Доработок по замечаниям в pull request: 1."), std::string::npos)
      << forge.Pulls()[0].body;
  EXPECT_EQ(q("SELECT status || '|' || runs || '|' || pending FROM tasks JOIN task_followups ON task_id = id"),
            "success|1|");

  // The reply is the program's own: it starts nothing. Merged, the request is no longer read.
  ASSERT_TRUE(waitPasses(2));
  EXPECT_EQ(Prompts("dev"), 2);
  forge.Merge(pull.number);
  ASSERT_TRUE(WaitUntil([&] { return q("SELECT state FROM task_pull_requests") == "merged"; }, 90s)) << prog->Output();
  const size_t requests = forge.Requests().size();
  forge.AddComment(pull.number, "carol", "Ещё одно");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // four periods of the watcher
  EXPECT_EQ(forge.Requests().size(), requests);
  EXPECT_EQ(Prompts("dev"), 2);
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "success");
  expectNoTokenLeak();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ForgeE2E,
                         ::testing::Values(FakeForge::Kind::Gitea, FakeForge::Kind::GitLab, FakeForge::Kind::GitHub),
                         [](const auto& info) { return FakeForge::Name(info.param); });

}  // namespace
}  // namespace corvantis::e2e
