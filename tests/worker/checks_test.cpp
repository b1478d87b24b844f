// The repositories' own checks in a task run: real git host, real store, real shell commands
// (unconfined here; the sandboxed runner has its own tests), a scripted agent runner.
#include <gtest/gtest.h>

#include "base/format.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;

class ChecksRuns : public WorkerEnv {
 protected:
  std::string T(const storage::Task& t, const std::string& rest) { return base::Format("Задача #{}: ", t.ID) + rest; }
  void CreateRepoWith(const std::string& name, const std::map<std::string, std::string>& files) {
    ASSERT_EQ(server_->CreateRepo(name, files), "");
  }
  // A dev step that commits files into the checkout of repo.
  ScriptedRunner::Step DevWrites(const std::string& repo, std::map<std::string, std::string> files) {
    return [=, this](const base::ContextPtr&, const ScriptedRunner::Call&) -> base::Result<opencode::Result> {
      if (auto err = CommitFiles(fs::path(Worktree()) / repo, files, "dev"); !err.empty()) {
        return base::Fail(base::Error::New(err));
      }
      return opencode::Result{opencode::RunEnd::Answered, "сделано", ""};
    };
  }
};

// The base's list holds even when the dev rewrites it; a failing check goes back to the dev with
// its output, as a round; the reviewer sees the results and is told the file changed.
TEST_F(ChecksRuns, FailingCheckGoesBackToTheDevAndTheBaseListHolds) {
  CreateRepoWith("api", {{"README.md", "# api\n"},
                         {".corvantis.yml", "checks:\n  - name: fixed\n    run: echo looking; test -f fixed.txt || "
                                            "{ echo fixed.txt is missing >&2; exit 4; }\n"}});
  auto task = ApprovedTask({"api"}, "c1");
  runner_->Add("dev", DevWrites("api", {{".corvantis.yml", "checks:\n  - true\n"}, {"feature.txt", "f\n"}}));
  runner_->Add("dev", DevWrites("api", {{"fixed.txt", "ok\n"}}));
  runner_->Add("reviewer", Answer(Verdict(true)));

  ASSERT_FALSE(RunTask(task));

  EXPECT_EQ(StoredStatus(task.ID), "success");
  EXPECT_EQ(TraceSummary(task.ID), (std::vector<std::string>{"dev:success", "checks:failed", "dev:success",
                                                             "checks:success", "reviewer:success"}));
  EXPECT_EQ(notifier_->Texts(),
            (std::vector<std::string>{T(task, "running"), T(task, "проверки не пройдены → dev (итерация 1)"),
                                      T(task, "dev → reviewer (итерация 2)"), T(task, "success")}));
  auto dev = runner_->CallsOf("dev");
  ASSERT_EQ(dev.size(), 2u);
  EXPECT_EQ(dev[0].prompt.find("ПРОВЕРКИ"), std::string::npos);
  EXPECT_TRUE(dev[1].prompt.ends_with(
      "⚠ ПРОВЕРКИ НЕ ПРОЙДЕНЫ: fixed — exit status 4.\n"
      "Команда: echo looking; test -f fixed.txt || { echo fixed.txt is missing >&2; exit 4; }\n"
      "Исправь код так, чтобы проверка проходила (саму проверку и .corvantis.yml не меняй: проверки берутся из "
      "основной ветки).\nВывод:\nlooking\nfixed.txt is missing\n"))
      << dev[1].prompt;

  auto traces = Traces(task.ID);
  EXPECT_EQ(traces[1].Prompt, "[api] fixed: echo looking; test -f fixed.txt || { echo fixed.txt is missing >&2; exit 4; }\n");
  EXPECT_TRUE(traces[1].Output.starts_with("❌ fixed — exit status 4 (")) << traces[1].Output;
  EXPECT_NE(traces[1].Output.find("\n\n=== fixed (exit status 4) ===\nlooking\nfixed.txt is missing\n"),
            std::string::npos)
      << traces[1].Output;
  const std::string review = runner_->CallsOf("reviewer").at(0).prompt;
  EXPECT_NE(review.find("\n\nПроверки: ✅ fixed (<1 с)\n⚠ Ветка меняет api/.corvantis.yml"), std::string::npos) << review;
}

// The configuration's list replaces the file's; a check that never passes ends the task after
// three rounds, without a review, and the post-mortem reads its last output.
TEST_F(ChecksRuns, ConfiguredListReplacesTheFileAndThreeFailuresEndTheTask) {
  CreateRepoWith("api", {{"README.md", "# api\n"}, {".corvantis.yml", "checks:\n  - true\n"}});
  opts_.RepoChecks["api"] = {{"build", "echo build-broken-$(cat round 2>/dev/null); exit 3", {}}};
  auto task = ApprovedTask({"api"}, "c2");
  for (int i = 1; i <= 3; ++i) runner_->Add("dev", DevWrites("api", {{"round", std::to_string(i)}}));
  runner_->Add("postmortem", Answer("анализ"));

  ASSERT_FALSE(RunTask(task));

  EXPECT_EQ(StoredStatus(task.ID), "failed");
  EXPECT_TRUE(runner_->CallsOf("reviewer").empty());
  EXPECT_EQ(notifier_->Texts().at(3), T(task, "failed — проверки не пройдены за 3 итераций"));
  auto traces = Traces(task.ID);
  ASSERT_EQ(traces.size(), 7u);
  EXPECT_TRUE(traces[5].Output.ends_with("build-broken-3\n\nПроверки не пройдены за 3 итераций.")) << traces[5].Output;
  const std::string pm = runner_->CallsOf("postmortem").at(0).prompt;
  EXPECT_NE(pm.find("=== Агент: checks (статус failed) ==="), std::string::npos);
  EXPECT_NE(pm.find("build-broken-3"), std::string::npos);
}

// A list that cannot be read fails the task before any agent runs, and the owner learns why.
TEST_F(ChecksRuns, BadListFailsTheTaskBeforeAnyAgent) {
  CreateRepoWith("api", {{"README.md", "# api\n"}, {".corvantis.yml", "checks:\n  - make\n  - {name: lint}\n"}});
  auto task = ApprovedTask({"api"}, "c3");

  base::Error err = RunTask(task);

  EXPECT_TRUE(base::Is(err, ErrChecks)) << err.Message();
  EXPECT_EQ(StoredStatus(task.ID), "failed");
  EXPECT_TRUE(runner_->CallsOf("dev").empty());
  EXPECT_EQ(notifier_->Texts().at(1),
            T(task, "failed — проверки: api/.corvantis.yml: проверка 2 (строка 3): нет run"));
}

}  // namespace
}  // namespace corvantis::worker
