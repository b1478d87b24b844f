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

#include "e2e/fixture.h"
#include "testutil/skip.h"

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

class WindowE2E : public ProgramTest {
 protected:
  void TearDown() override {
    StopRuns();
    display.reset();
    ProgramTest::TearDown();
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

  std::unique_ptr<VirtualDisplay> display;
};

TEST_F(WindowE2E, WindowFollowsATelegramTaskAndEndsOnInterrupt) {
  const std::string xvfb = onPath("Xvfb"), xwd = onPath("xwd"), convert = onPath("convert");
  if (xvfb.empty() || xwd.empty()) CORVANTIS_SKIP_UNLESS_CI("needs Xvfb and xwd (scripts/setup installs them)");
  display = std::make_unique<VirtualDisplay>();
  ASSERT_TRUE(display->Start(xvfb)) << "no virtual display could be started";
  ASSERT_TRUE(tg.Start());

  Script(TaskScript());
  WriteFile(tmp.Path() / "config.yaml", ConfigYAML(Config()));
  const fs::path probe = tmp.Path() / "window.txt";

  Env env = RunEnv();
  env.insert(env.end(), {{"WAYLAND_DISPLAY", ""},
                         {"DISPLAY", display->Name()},
                         {"QT_QPA_PLATFORM", "xcb"},
                         {"XDG_CONFIG_HOME", (tmp.Path() / "config").string()},
                         {"CORVANTIS_UI_PROBE", probe.string()}});
  base::ProcessSpec procSpec = ProgramSpec(tmp.Path(), std::move(env));
  procSpec.args.erase(procSpec.args.begin());  // no -noui: with the window
  ASSERT_NO_FATAL_FAILURE(Start(procSpec));
  const pid_t pid = prog->Pid();

  // The window is there, on the X server, under its title.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(probe).find("visible: yes") != std::string::npos; }, 30s))
      << ReadFile(probe) << prog->Output();
  EXPECT_NE(ReadFile(probe).find("title: Corvantis\n"), std::string::npos);
  const fs::path idleShot = tmp.Path() / "idle.xwd";
  EXPECT_EQ(runTool(xwd, {"-name", "Corvantis", "-out", idleShot.string()}), 0) << "no X window named Corvantis";
  const long idleRSS = rssKB(pid);
  std::printf("e2e: the program's resident memory with the window idle: %ld kB\n", idleRSS);

  // A dialogue on Telegram up to consent; the task appears in the running window's list.
  ASSERT_NO_FATAL_FAILURE(Approve());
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

  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGINT, "SIGINT"));
  const std::string log = prog->Output();
  EXPECT_EQ(log.find("работаю без окна"), std::string::npos) << log;
  EXPECT_EQ(Descendants({display->Pid()}), std::vector<std::string>{});
  EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});
  EXPECT_EQ(SecretLeaksInFiles(tmp.Path() / "config" ), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
