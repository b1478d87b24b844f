// The program with its window on a virtual X display, beside the fake Bot API and the stand-in
// agent server, driven like a person with xdotool and read back through the clipboard: the
// window titled "Corvantis" appears, a task approved through Telegram shows up in its task list
// while the program runs, a task started by typing gets the analyst's answer in its tab, a
// screenshot is taken, Ctrl+Q ends the program, and the next start has the size and the tab
// back.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e/fixture.h"
#include "testutil/files.h"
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
      base::ProcessOptions launch;
      launch.program = xvfb;
      // No reset when the last client leaves: the program is started a second time on it.
      launch.args = {":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
      launch.endWithUs = true;
      child_ = std::make_unique<Child>(launch);
      if (!child_->Started()) return false;
      // Another test may have picked the same number at the same moment: the display is ours
      // only when its lock file names our server.
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      bool ours = false;
      WaitUntil([&] {
        if (child_->Exited()) return true;
        ours = fs::exists(sock) && std::atol(testutil::ReadFile(lock).c_str()) == child_->ProgramPid();
        return ours;
      }, 20s);
      if (ours && !child_->Exited()) {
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

  // Runs a program to its end with the display set; its exit status (-1 when it could not
  // run) and, in out, what it printed.
  int runTool(const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
    base::ProcessOptions launch;
    launch.program = program;
    launch.args = std::move(args);
    launch.env = {{"DISPLAY", display->Name()}};
    Child c(launch);
    if (!c.Started()) return -1;
    auto status = c.Stop(0, 60s);
    if (out) *out = c.Output();
    if (!status || *status != 0) std::printf("%s: %s\n", program.c_str(), c.Output().c_str());
    return status.value_or(-1);
  }

  // The id of the window titled "Corvantis", once it is there.
  std::string findWindow() {
    std::string id;
    WaitUntil([&] {
      std::string out;
      if (runTool(xdotool, {"search", "--name", "^Corvantis$"}, &out) != 0) return false;
      id = out.substr(0, out.find('\n'));
      return !id.empty();
    }, 30s);
    return id;
  }

  // Keys pressed as a person would, in the window that has the focus.
  void press(const std::string& win, const std::vector<std::string>& keys) {
    ASSERT_EQ(runTool(xdotool, {"windowfocus", "--sync", win}), 0);
    for (const auto& k : keys) ASSERT_EQ(runTool(xdotool, {"key", "--clearmodifiers", k}), 0) << k;
  }
  void type(const std::string& win, const std::string& text) {
    ASSERT_EQ(runTool(xdotool, {"windowfocus", "--sync", win}), 0);
    ASSERT_EQ(runTool(xdotool, {"type", "--delay", "30", text}), 0);
  }
  void click(const std::string& win, int x, int y) {
    ASSERT_EQ(runTool(xdotool, {"mousemove", "--window", win, std::to_string(x), std::to_string(y), "click", "1"}), 0);
  }
  // What the widget at (x, y) copies with Ctrl+A, Ctrl+C (or Ctrl+C alone).
  std::string copyAt(const std::string& win, int x, int y, bool all) {
    click(win, x, y);
    std::vector<std::string> keys;
    if (all) keys.push_back("ctrl+a");
    keys.push_back("ctrl+c");
    press(win, keys);
    std::string out;
    runTool(xclip, {"-o", "-selection", "clipboard"}, &out);
    return out;
  }
  std::string geometry(const std::string& win) {
    std::string out;
    runTool(xdotool, {"getwindowgeometry", win}, &out);
    auto at = out.find("Geometry: ");
    return at == std::string::npos ? out : out.substr(at + 10, out.find('\n', at) - at - 10);
  }

  std::unique_ptr<VirtualDisplay> display;
  std::string xdotool, xclip;
};

TEST_F(WindowE2E, UsedLikeAPersonFollowsTelegramAndComesBackAfterARestart) {
  const std::string xvfb = onPath("Xvfb"), xwd = onPath("xwd"), convert = onPath("convert");
  xdotool = onPath("xdotool");
  xclip = onPath("xclip");
  if (xvfb.empty() || xwd.empty() || xdotool.empty() || xclip.empty()) {
    CORVANTIS_SKIP_UNLESS_CI("needs Xvfb, xwd, xdotool and xclip (scripts/setup installs them)");
  }
  display = std::make_unique<VirtualDisplay>();
  ASSERT_TRUE(display->Start(xvfb)) << "no virtual display could be started";
  ASSERT_TRUE(tg.Start());

  Script(TaskScript());
  WriteFile(tmp.Path() / "config.yaml", ConfigYAML(Config()));
  Env env = RunEnv();
  env.insert(env.end(), {{"WAYLAND_DISPLAY", ""},
                         {"DISPLAY", display->Name()},
                         {"QT_QPA_PLATFORM", "xcb"},
                         {"XDG_CONFIG_HOME", (tmp.Path() / "config").string()}});
  base::ProcessOptions launch = ProgramOptions(tmp.Path(), std::move(env));
  launch.args.erase(launch.args.begin());  // no -noui: with the window
  ASSERT_NO_FATAL_FAILURE(Start(launch));
  const pid_t pid = prog->Pid();

  // The window is there, on the X server, under its title.
  std::string win = findWindow();
  ASSERT_FALSE(win.empty()) << prog->Output();
  const fs::path idleShot = tmp.Path() / "idle.xwd";
  EXPECT_EQ(runTool(xwd, {"-name", "Corvantis", "-out", idleShot.string()}), 0) << "no X window named Corvantis";
  const long idleRSS = rssKB(pid);
  std::printf("e2e: the program's resident memory with the window idle: %ld kB\n", idleRSS);

  // A dialogue on Telegram up to consent; the task appears in the running window's list (its
  // first row, copied with Ctrl+C).
  ASSERT_NO_FATAL_FAILURE(Approve());
  std::string row;
  ASSERT_TRUE(WaitUntil([&] {
    row = copyAt(win, 80, 18, false);
    return row.starts_with("Эндпоинт здоровья\n");
  }, 60s)) << row << prog->Output();

  // A new chat (Ctrl+N), "/start" and a description typed and sent with Enter: the analyst's
  // answer shows in the transcript.
  ASSERT_NO_FATAL_FAILURE(press(win, {"ctrl+n"}));
  ASSERT_NO_FATAL_FAILURE(type(win, "/start"));
  ASSERT_NO_FATAL_FAILURE(press(win, {"Return"}));
  ASSERT_NO_FATAL_FAILURE(type(win, "Need a health.txt file in the svc repository"));
  ASSERT_NO_FATAL_FAILURE(press(win, {"Return"}));
  std::string transcript;
  ASSERT_TRUE(WaitUntil([&] {
    transcript = copyAt(win, 700, 200, true);
    return transcript.find("📋 Черновик задачи") != std::string::npos;
  }, 60s)) << transcript << prog->Output();
  EXPECT_NE(transcript.find("Need a health.txt file in the svc repository"), std::string::npos) << transcript;

  // A picture of the window, for people to look at (kept in the build tree), without the
  // selection the copy left.
  ASSERT_NO_FATAL_FAILURE(click(win, 700, 200));
  const fs::path shot = tmp.Path() / "window.xwd";
  ASSERT_EQ(runTool(xwd, {"-name", "Corvantis", "-out", shot.string()}), 0);
  EXPECT_GT(fs::file_size(shot), 100000u);
  if (!convert.empty()) {
    const fs::path png = fs::path(CORVANTIS_BINARY_DIR) / "e2e-window.png";
    EXPECT_EQ(runTool(convert, {shot.string(), png.string()}), 0);
    std::printf("e2e: screenshot %s\n", png.c_str());
  }

  // Another size, then Ctrl+Q: the program ends on its own.
  ASSERT_EQ(runTool(xdotool, {"windowsize", "--sync", win, "1000", "660"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return geometry(win) == "1000x660"; }, 10s)) << geometry(win);
  ASSERT_NO_FATAL_FAILURE(press(win, {"ctrl+q"}));
  auto status = prog->Stop(0, 60s);
  ASSERT_TRUE(status.has_value()) << prog->Output();
  EXPECT_EQ(*status, 0) << prog->Output();
  const std::string log = prog->Output();
  EXPECT_EQ(log.find("работаю без окна"), std::string::npos) << log;
  EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});

  // Started again: the same size, and the task's tab is back beside a fresh chat (closing that
  // one with Ctrl+W shows the task's transcript).
  ASSERT_NO_FATAL_FAILURE(Start(launch));
  win = findWindow();
  ASSERT_FALSE(win.empty()) << prog->Output();
  EXPECT_TRUE(WaitUntil([&] { return geometry(win) == "1000x660"; }, 10s)) << geometry(win);
  ASSERT_NO_FATAL_FAILURE(press(win, {"ctrl+w"}));
  ASSERT_TRUE(WaitUntil([&] {
    transcript = copyAt(win, 700, 200, true);
    return transcript.find("Need a health.txt file in the svc repository") != std::string::npos;
  }, 30s)) << transcript << prog->Output();

  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGINT, "SIGINT"));
  EXPECT_EQ(Descendants({display->Pid()}), std::vector<std::string>{});
  EXPECT_EQ(SecretLeaksInFiles(tmp.Path() / "config"), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
