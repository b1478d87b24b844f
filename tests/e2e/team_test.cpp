// A team on one PostgreSQL store: two workers with folders of their own and a front end that
// holds the Telegram channel and takes no task. Twenty approved tasks run once each, spread over
// both workers; a worker killed mid-run has its task taken over and pushed once; the front end
// killed, a worker takes the channel and every message reaches the owner exactly once.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "e2e/fixture.h"
#include "testutil/pg_server.h"

namespace corvantis::e2e {
namespace {

const char kGreeting[] =
    "⚡ Corvantis на связи. Опишите задачу — я помогу её продумать. (команды: /cancel — отмена, /skip — хватит "
    "вопросов, /retry N — перезапустить задачу, /status N — статус)";
const char kLeads[] = "app: telegram poll started (this process leads the team's channel)";
// The worker killed mid-run has not renewed its lease for this long when another may take it.
const char kLease[] = "3s";

constexpr int kTasks = 20;
constexpr int kHanging = kTasks;  // approved last, alone, and killed under
const std::vector<std::string> kRepos = {"svc", "api", "web", "ops", "lib"};
const char kHangRepo[] = "solo";  // the killed task's alone: its pushes are the only ones there

std::string nameOf(int n) { return (n < 10 ? "T0" : "T") + std::to_string(n); }
std::string repoOf(int n) { return n == kHanging ? kHangRepo : kRepos[static_cast<size_t>(n - 1) % kRepos.size()]; }

class TeamE2E : public ProgramTest {
 protected:
  void SetUp() override {
    CORVANTIS_PG_SERVER_OR_SKIP(pg);
    pg_ = pg;
    url_ = pg->NewDatabase();
    ASSERT_TRUE(tg.Start());
    ASSERT_GT(git.Start(), 0);
    for (const auto& repo : kRepos) ASSERT_EQ(git.CreateRepo(repo, {{"README.md", "# " + repo + "\n"}}), "");
    ASSERT_EQ(git.CreateRepo(kHangRepo, {{"README.md", "# solo\n"}}), "");
    fs::create_directories(AgentIO());
    Script(script());
  }

  // Every task's analyst proposes it in its repository; its dev writes a file, commits and answers
  // once its release file is there.
  nlohmann::json script() const {
    nlohmann::json analyst = nlohmann::json::array(), dev = nlohmann::json::array();
    for (int n = 1; n <= kTasks; ++n) {
      const std::string name = nameOf(n), repo = repoOf(n);
      analyst.push_back({{"match", name + ":"},
                         {"text", nlohmann::json{{"phase", "propose"},
                                                 {"title", "Задача " + name},
                                                 {"goal", "Файл " + name},
                                                 {"repos", {repo}},
                                                 {"why", "Проверка"},
                                                 {"ac", "файл есть"}}
                                      .dump()}});
      dev.push_back({{"match", "Задача " + name},
                     {"edits", {{{"repo", repo}, {"files", {{name + ".txt", "ok\n"}}}, {"commit", "add " + name}}}},
                     {"until_file", (n == kHanging ? hangRelease() : release()).string()},
                     {"text", "Готово"}});
    }
    return {{"analyst", analyst}, {"dev", dev}, {"reviewer", {{"text", kReviewPassed}}}, {"*", {{"text", "ok"}}}};
  }
  fs::path release() const { return AgentIO() / "release"; }
  fs::path hangRelease() const { return AgentIO() / "release-hang"; }

  // One program of the team, in a folder of its own (config, HOME, worktree, agent log).
  Child& start(const std::string& name, int slots) {
    const fs::path dir = tmp.Path() / name;
    fs::create_directories(dir);
    RunConfig rc = Config();
    rc.worktree = dir / "worktree";
    rc.db = dir / "unused.db";
    rc.storageURL = url_;
    rc.workerName = name;
    rc.workerSlots = slots;
    rc.workerLease = kLease;
    // A confined agent server restarts for a checkout cloned after it, waiting for the other runs.
    rc.sandbox = "off";
    rc.idleTimeout = "10m";
    WriteFile(dir / "config.yaml", ConfigYAML(rc));
    Child& run = Launch(ProgramOptions(dir, {{"AGENT_SERVER_SCRIPT", ScriptPath().string()},
                                             {"AGENT_SERVER_LOG", agentLog(name).string()},
                                             {"HOME", (dir / "home").string()}}));
    EXPECT_TRUE(run.Started()) << run.StartError();
    return run;
  }
  fs::path agentLog(const std::string& name) const { return AgentIO() / (name + ".jsonl"); }

  // The tasks (by name) whose dev the named program's agent server was prompted for, in order.
  std::vector<std::string> devRuns(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(agentLog(name)));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("kind", "") != "prompt" || j.value("agent", "") != "dev") continue;
      const std::string text = j.value("text", "");
      for (int n = 1; n <= kTasks; ++n)
        if (text.find("Задача " + nameOf(n)) != std::string::npos) out.push_back(nameOf(n));
    }
    return out;
  }

  std::string sql(const std::string& query) const { return pg_->Query(query, url_); }
  std::string ofTask(const std::string& column, int n) const {
    return sql(base::Format("SELECT {} FROM tasks WHERE id = {}", column, n));
  }

  size_t count(const std::string& text) const {
    auto all = Sent();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
  void say(const std::string& text) { tg.PushMessage(kOwnerChat, text); }

  // The owner's dialogue of task n, up to its approval.
  void approve(int n) {
    say("/start");
    ASSERT_TRUE(WaitUntil([&] { return count(kGreeting) == static_cast<size_t>(n); }, 30s)) << Output();
    say(nameOf(n) + ": нужен файл в " + repoOf(n));
    say("создавай");
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& m : Sent())
            if (m.starts_with(base::Format("✅ Задача #{} одобрена", n))) return true;
          return false;
        },
        60s))
        << Output();
  }

  bool waitTold(const std::string& text, Clock::duration limit) const {
    return WaitUntil([&] { return count(text) > 0; }, limit, 100ms);
  }

  testutil::PgServer* pg_ = nullptr;
  std::string url_;
};

TEST_F(TeamE2E, TwoWorkersAndAFrontEndRunEveryTaskOnceThroughKills) {
  // The front end first, so that it holds the channel; the workers wait for it.
  Child& front = start("front", 0);
  ASSERT_TRUE(front.WaitOutput(kLeads, 60s)) << front.Output();
  std::map<std::string, Child*> workers;
  for (const char* name : {"w1", "w2"}) workers[name] = &start(name, 2);
  for (auto& [name, run] : workers) ASSERT_TRUE(run->WaitOutput(kStartedLine, 60s)) << name << "\n" << run->Output();

  // The first four take every slot (two per worker) and wait; the rest queue behind them.
  for (int n = 1; n < kHanging; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(approve(n));
  }
  ASSERT_TRUE(WaitUntil([&] { return devRuns("w1").size() + devRuns("w2").size() == 4; }, 60s)) << Output();
  EXPECT_EQ(devRuns("w1").size(), 2u);
  EXPECT_EQ(devRuns("w2").size(), 2u);
  WriteFile(release(), "");
  for (int n = 1; n < kHanging; ++n)
    ASSERT_TRUE(waitTold(base::Format("Задача #{}: success", n), 120s)) << n << "\n" << Output();

  // The last task alone; its dev hangs, and its worker is killed under it.
  ASSERT_NO_FATAL_FAILURE(approve(kHanging));
  const std::string hang = nameOf(kHanging);
  auto ranHang = [&](const std::string& name) {
    auto runs = devRuns(name);
    return std::count(runs.begin(), runs.end(), hang);
  };
  ASSERT_TRUE(WaitUntil([&] { return ranHang("w1") + ranHang("w2") == 1; }, 60s)) << Output();
  const std::string doomed = ranHang("w1") ? "w1" : "w2", survivor = doomed == "w1" ? "w2" : "w1";
  ASSERT_TRUE(ofTask("owner", kHanging).starts_with(doomed + "@")) << ofTask("owner", kHanging);
  const auto killedAt = Clock::now();
  EXPECT_EQ(workers[doomed]->Stop(SIGKILL, 10s), std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return ranHang(survivor) == 1; }, 30s)) << Output();
  std::printf("e2e: takeover of the killed worker's task took %lld ms (lease %s)\n", Millis(Clock::now() - killedAt),
              kLease);
  EXPECT_TRUE(ofTask("owner", kHanging).starts_with(survivor + "@")) << ofTask("owner", kHanging);
  EXPECT_EQ(ofTask("attempt", kHanging), "2");

  // Everything so far delivered, the front end is killed; the survivor takes the channel.
  ASSERT_TRUE(WaitUntil([&] { return sql("SELECT count(*) FROM outbox WHERE sent_at IS NULL") == "0"; }, 30s))
      << Output();
  const auto frontKilledAt = Clock::now();
  EXPECT_EQ(front.Stop(SIGKILL, 10s), std::nullopt);
  ASSERT_TRUE(workers[survivor]->WaitOutput(kLeads, 30s)) << workers[survivor]->Output();
  std::printf("e2e: the channel moved to %s in %lld ms\n", survivor.c_str(), Millis(Clock::now() - frontKilledAt));
  const size_t before = Sent().size();
  say("/status");
  const std::string inFlight = base::Format("Задачи в работе:\n#{} Задача {} — running", kHanging, hang);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto since = SentSince(before);
        return std::find(since.begin(), since.end(), inFlight) != since.end();
      },
      30s))
      << testing::PrintToString(SentSince(before)) << "\n" << Output();

  // The taken-over run ends, told through the new holder of the channel.
  WriteFile(hangRelease(), "");
  ASSERT_TRUE(waitTold(base::Format("Задача #{}: success", kHanging), 60s)) << Output();

  // Each task ran once to success, on the worker that claimed it; the killed one twice in all.
  std::map<std::string, int> owners;
  for (int n = 1; n <= kTasks; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ofTask("status", n), "success");
    EXPECT_EQ(ofTask("attempt", n), n == kHanging ? "2" : "1");
    const std::string owner = ofTask("owner", n);
    ++owners[owner.substr(0, owner.find('@'))];
    auto w1 = devRuns("w1"), w2 = devRuns("w2");
    EXPECT_EQ(std::count(w1.begin(), w1.end(), nameOf(n)) + std::count(w2.begin(), w2.end(), nameOf(n)),
              n == kHanging ? 2 : 1);
    const std::string branch = "feat/" + ofTask("task_tag", n);
    EXPECT_EQ(git.BareGit(repoOf(n), {"log", "--format=%s", branch}).output, "add " + nameOf(n) + "\ninitial");
  }
  EXPECT_GT(owners["w1"], 0);
  EXPECT_GT(owners["w2"], 0);
  EXPECT_EQ(owners["w1"] + owners["w2"], kTasks);
  // The killed run never got to push: one push reached the task's repository.
  int pushes = 0;
  for (const auto& r : git.Requests())
    if (r.method == "POST" && r.path == std::string("/") + kHangRepo + ".git/git-receive-pack") ++pushes;
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(git.BareGit(kHangRepo, {"branch", "--list", "feat/*"}).output, "  feat/" + ofTask("task_tag", kHanging));

  // One process long-polled at a time; only the killed front end's last poll, left hanging on
  // the Bot API, overlaps its successor's.
  auto polls = tg.Polls();
  std::erase_if(polls, [&](const auto& p) { return p.received < frontKilledAt && p.answered > frontKilledAt; });
  std::sort(polls.begin(), polls.end(), [](const auto& a, const auto& b) { return a.received < b.received; });
  for (size_t i = 1; i < polls.size(); ++i)
    EXPECT_LE(polls[i - 1].answered, polls[i].received) << "polls " << i - 1 << " and " << i << " overlap";

  // Every message reached the owner once: the greetings of the twenty dialogues, and the killed
  // task's second start after the note that it was cut.
  std::map<std::string, size_t> want;
  for (int n = 1; n <= kTasks; ++n) {
    for (const char* what : {"running", "dev → reviewer (итерация 1)", "success"})
      want[base::Format("Задача #{}: {}", n, what)] = 1;
  }
  want[base::Format("Задача #{}: running", kHanging)] = 2;
  want[base::Format("Задача #{}: прервана остановкой программы, запускаю заново.", kHanging)] = 1;
  for (const auto& [text, times] : want) EXPECT_EQ(count(text), times) << text;
  for (const auto& text : Sent()) {
    if (text == kGreeting || want.count(text)) continue;
    EXPECT_EQ(count(text), 1u) << text;
  }
  EXPECT_EQ(count(kGreeting), static_cast<size_t>(kTasks));
  for (const auto& chat : SentChats(tg)) EXPECT_EQ(chat, std::to_string(kOwnerChat));
  EXPECT_EQ(SecretLeaks("the log", Output()), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
