// The program with its window on a virtual X display, beside the fake Bot API and the stand-in
// agent server: the window titled "Corvantis" appears, a task approved through Telegram shows
// up in its task list while the program runs, a screenshot is taken, and SIGINT ends the
// program cleanly.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"

namespace corvantis::e2e {
namespace {

// A program on the PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    const fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

long rssKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Xvfb on the first free display number from 90 on.
class VirtualDisplay {
 public:
  bool Start(const std::string& xvfb) {
    for (int n = 90; n < 140; ++n) {
      const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(sock) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      base::ProcessSpec procSpec;
      procSpec.program = xvfb;
      procSpec.args = {":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
      procSpec.endWithUs = true;
      child_ = std::make_unique<Child>(procSpec);
      if (!child_->Started()) return false;
      if (WaitUntil([&] { return fs::exists(sock); }, 20s) && !child_->Exited()) {
        name_ = ":" + std::to_string(n);
        return true;
      }
      child_->Stop(SIGKILL, 5s);
    }
    return false;
  }
  ~VirtualDisplay() {
    if (child_) child_->Stop(SIGTERM, 10s);
  }
  const std::string& Name() const { return name_; }
  pid_t Pid() const { return child_ ? child_->Pid() : 0; }

 private:
  std::unique_ptr<Child> child_;
  std::string name_;
};

class WindowE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BecomeSubreaper(); }
  void TearDown() override {
    if (prog) {
      prog->Stop(SIGKILL, 5s);
      WriteFile(tmp.Path() / "corvantis.log", prog->Output());
    }
    tg.Stop();
    display.reset();
    KillDescendants();
  }

  // Runs a program to its end with the display set; its exit status (-1 when it could not run).
  int runTool(const std::string& program, std::vector<std::string> args) {
    base::ProcessSpec procSpec;
    procSpec.program = program;
    procSpec.args = std::move(args);
    procSpec.env = {{"DISPLAY", display->Name()}};
    Child c(procSpec);
    if (!c.Started()) return -1;
    auto status = c.Stop(0, 60s);
    if (!status || *status != 0) std::printf("%s: %s\n", program.c_str(), c.Output().c_str());
    return status.value_or(-1);
  }

  TempDir tmp;
  fixtures::FakeTelegram tg{{.token = kBotToken}};
  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<Child> prog;
};

TEST_F(WindowE2E, WindowFollowsATelegramTaskAndEndsOnInterrupt) {
  const std::string xvfb = onPath("Xvfb"), xwd = onPath("xwd"), convert = onPath("convert");
  if (xvfb.empty() || xwd.empty()) GTEST_SKIP() << "needs Xvfb and xwd (scripts/setup installs them)";
  display = std::make_unique<VirtualDisplay>();
  ASSERT_TRUE(display->Start(xvfb)) << "no virtual display could be started";
  ASSERT_TRUE(tg.Start());

  const nlohmann::json propose = {{"phase", "propose"},
                                  {"title", "Эндпоинт здоровья"},
                                  {"goal", "Добавить файл health.txt"},
                                  {"repos", {"svc"}},
                                  {"why", "Мониторинг"},
                                  {"ac", "health.txt содержит ok"},
                                  {"chat_reply", "Предлагаю черновик"}};
  const nlohmann::json script = {{"analyst", {{{"text", propose.dump()}}}}, {"*", {{"text", "ok"}}}};
  WriteFile(tmp.Path() / "agent_script.json", script.dump());

  RunConfig rc;
  rc.telegramURL = tg.BaseURL();
  rc.opencodeBin = AgentServerBin();
  rc.worktree = tmp.Path() / "worktree";
  rc.db = tmp.Path() / "corvantis.db";
  WriteFile(tmp.Path() / "config.yaml", ConfigYAML(rc));
  const fs::path probe = tmp.Path() / "window.txt";

  base::ProcessSpec procSpec;
  procSpec.program = CorvantisBin();
  procSpec.args = {"-config", (tmp.Path() / "config.yaml").string()};  // no -noui: with the window
  procSpec.dir = tmp.Path().string();
  for (const char* name : {"TG_TOKEN", "TG_CHAT_ID", "TG_API_URL", "OPENCODE_SERVE_URL", "OPENCODE_SERVE_PASSWORD",
                           "GIT_BASE_URL", "GIT_TOKEN", "CORVANTIS_DB", "UPDATE_BASE_URL", "UPDATE_TOKEN",
                           "WAYLAND_DISPLAY"})
    procSpec.env.emplace_back(name, "");
  procSpec.env.insert(procSpec.env.end(), {{"DISPLAY", display->Name()},
                                   {"QT_QPA_PLATFORM", "xcb"},
                                   {"HOME", (tmp.Path() / "home").string()},
                                   {"XDG_CONFIG_HOME", (tmp.Path() / "config").string()},
                                   {"CORVANTIS_UI_PROBE", probe.string()},
                                   {"AGENT_SERVER_SCRIPT", (tmp.Path() / "agent_script.json").string()},
                                   {"AGENT_SERVER_LOG", (tmp.Path() / "agent_server.jsonl").string()}});
  prog = std::make_unique<Child>(procSpec);
  ASSERT_TRUE(prog->Started()) << prog->StartError();
  const pid_t pid = prog->Pid();
  ASSERT_TRUE(prog->WaitOutput("app: worker started", 60s)) << prog->Output();

  // The window is there, on the X server, under its title.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(probe).find("visible: yes") != std::string::npos; }, 30s))
      << ReadFile(probe) << prog->Output();
  EXPECT_NE(ReadFile(probe).find("title: Corvantis\n"), std::string::npos);
  const fs::path idleShot = tmp.Path() / "idle.xwd";
  EXPECT_EQ(runTool(xwd, {"-name", "Corvantis", "-out", idleShot.string()}), 0) << "no X window named Corvantis";
  const long idleRSS = rssKB(pid);
  std::printf("e2e: the program's resident memory with the window idle: %ld kB\n", idleRSS);

  // A dialogue on Telegram up to consent; the task appears in the running window's list.
  tg.PushMessage(kOwnerChat, "/start");
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 1; }, 20s)) << prog->Output();
  tg.PushMessage(kOwnerChat, "Нужен файл health.txt в репозитории svc");
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 2; }, 60s)) << prog->Output();
  tg.PushMessage(kOwnerChat, "создавай");
  auto listed = [&] {
    const std::string p = ReadFile(probe);
    for (const char* status : {"approved", "running", "failed"}) {
      if (p.find(std::string("task: Эндпоинт здоровья|") + status + "\n") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(listed, 60s)) << ReadFile(probe) << prog->Output();
  EXPECT_EQ(prog->Pid(), pid);
  EXPECT_FALSE(prog->Exited());

  // A picture of the window, for people to look at (kept in the build tree): once the run has
  // failed (no git host here) and the window has had a moment without changes to paint.
  WaitUntil([&] { return ReadFile(probe).find("|failed\n") != std::string::npos; }, 60s);
  std::string seen = ReadFile(probe);
  auto settled = Clock::now();
  WaitUntil([&] {
    std::string now = ReadFile(probe);
    if (now != seen) {
      seen = now;
      settled = Clock::now();
    }
    return Clock::now() - settled > 1s;
  }, 20s);
  const fs::path shot = tmp.Path() / "window.xwd";
  ASSERT_EQ(runTool(xwd, {"-name", "Corvantis", "-out", shot.string()}), 0);
  EXPECT_GT(fs::file_size(shot), 100000u);
  if (!convert.empty()) {
    const fs::path png = fs::path(CORVANTIS_BINARY_DIR) / "e2e-window.png";
    EXPECT_EQ(runTool(convert, {shot.string(), png.string()}), 0);
    EXPECT_TRUE(fs::exists(png));
    std::printf("e2e: screenshot %s\n", png.c_str());
  }

  Clock::duration took{};
  auto status = prog->Stop(SIGINT, 30s, &took);
  ASSERT_TRUE(status.has_value()) << "not stopped by SIGINT within 30 s\n" << prog->Output();
  EXPECT_EQ(*status, 0) << prog->Output();
  std::printf("e2e: SIGINT to exit took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const std::string log = prog->Output();
  EXPECT_NE(log.find("signal interrupt — shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("corvantis: остановлен"), std::string::npos) << log;
  EXPECT_EQ(log.find("работаю без окна"), std::string::npos) << log;
  EXPECT_EQ(Descendants({display->Pid()}), std::vector<std::string>{});
  EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});
  EXPECT_EQ(SecretLeaksInFiles(tmp.Path() / "config" ), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
