// The analyst through the real runner against the stand-in agent server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "analyst/analyst.h"
#include "opencode/pool.h"
#include "opencode/runner.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

using namespace corvantis;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AnalystStandIn, DecidesThroughRealRunner) {
  testutil::TempDir dir("analyst-standin");
  const fs::path& tmp = dir.Path();
  fs::create_directories(tmp / "wt");
  std::ofstream(tmp / "script.json") << R"({"analyst": [{"match": "Пользователь: Нужен экспорт",
      "text": "Готово:\n```json\n{\"phase\":\"propose\",\"title\":\"Экспорт\",\"repos\":\"backend, web\",\"chat_reply\":\"Предлагаю\"}\n```"}]})";
  // Both variables have to be set before the pool can start the server, because a child process
  // takes its environment from the parent at launch.
  setenv("AGENT_SERVER_SCRIPT", (tmp / "script.json").c_str(), 1);
  setenv("AGENT_SERVER_LOG", (tmp / "server.log").c_str(), 1);

  opencode::PoolOptions o;
  o.Bin = CORVANTIS_FIXTURES_DIR "/agent_server/agent_server";
  // Spreads test processes that run side by side over port blocks: the pid modulo 200 picks a slot
  // of 50 ports, so pid 1234 gives slot 34 and base port 21700, and the highest base is 29950.
  o.BasePort = 20000 + static_cast<int>(getpid() % 200) * 50;
  o.RootDir = (tmp / "wt").string();
  o.PollInterval = 50ms;
  o.Stdout = [](std::string_view) {};
  auto pool = opencode::NewPool(o);
  ASSERT_FALSE(pool->EnsureRoot(base::Background()));

  opencode::RunnerOptions ro;
  ro.Pool = pool;
  ro.PollInterval = 50ms;
  ro.Stdout = std::make_shared<testutil::DiscardLog>();
  auto runner = std::make_shared<opencode::Runner>(ro);
  analyst::Analyst a(runner, (tmp / "wt").string(), "analyst");

  storage::Task task;
  task.ID = 3;
  std::vector<std::string> drafts;
  // The callback appends to a local vector by reference, so that vector must stay alive for as
  // long as Decide may report text.
  auto watched = opencode::WithTextWatch(base::Background(), [&](const std::string& t) { drafts.push_back(t); });
  auto d = a.Decide(watched, {{"user", "Нужен экспорт"}}, task, false);
  // A failed ASSERT returns at once, so the pool is closed and the variables are cleared before
  // the answer is checked.
  pool->Close();
  unsetenv("AGENT_SERVER_SCRIPT");
  unsetenv("AGENT_SERVER_LOG");

  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Phase, "propose");
  EXPECT_EQ(d->Draft.Title, "Экспорт");
  // The script sends "backend, web" as one string: it is split and trimmed into Repos, then joined
  // without the space into Repo.
  EXPECT_EQ(d->Draft.Repos, (std::vector<std::string>{"backend", "web"}));
  EXPECT_EQ(d->Draft.Repo, "backend,web");
  EXPECT_EQ(d->ChatReply, "Предлагаю");
  // Whoever watched saw the reply being written, not the JSON it is written in.
  EXPECT_EQ(drafts, (std::vector<std::string>{"Предлагаю"}));
  std::ifstream log(tmp / "server.log");
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_NE(ss.str().find("\"agent\":\"analyst\""), std::string::npos) << ss.str();
}
