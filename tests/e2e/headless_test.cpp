// The headless program keeps the window's toolkit out of its memory: the window lives in a
// library the program carries and loads only when it opens the window. Where the toolkit cannot
// be loaded, asking for the window fails with a text that points at -noui.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/fixture.h"

namespace corvantis::e2e {
namespace {

// What only the window brings in: the toolkit, the X and font libraries, ICU and GLib under it.
const std::vector<std::string> kGuiLibraries = {"corvantis-window", "libQt6", "libxcb",  "libX11",      "libGL",
                                                "libEGL",           "libicu", "libglib", "libfontconfig", "libfreetype"};

using Headless = ProgramTest;

TEST_F(Headless, MapsNoGuiLibrary) {
  ASSERT_TRUE(tg.Start());
  Script({{"*", {{"text", "ok"}}}});
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  EXPECT_EQ(MappedLike(prog->Pid(), kGuiLibraries), std::vector<std::string>{});
  // For the record; the memory target is checked on the release build, not here.
  const std::string status = ReadFile("/proc/" + std::to_string(prog->Pid()) + "/status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos)
    std::printf("e2e: headless and idle, %s\n", status.substr(at, status.find('\n', at) - at).c_str());
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM"));
}

#ifdef CORVANTIS_HAVE_UI
// With the window (on Qt's offscreen platform, no display needed) the library is loaded and
// the program comes up as usual.
TEST_F(Headless, WindowLibraryLoadsWhenTheWindowIsWanted) {
  ASSERT_TRUE(tg.Start());
  Script({{"*", {{"text", "ok"}}}});
  WriteFile(tmp.Path() / "config.yaml", ConfigYAML(Config()));
  Env env = RunEnv();
  for (auto& v : OffscreenWindowEnv()) env.push_back(std::move(v));
  base::ProcessOptions launch = ProgramOptions(tmp.Path(), std::move(env));
  launch.args.erase(launch.args.begin());  // no -noui
  ASSERT_NO_FATAL_FAILURE(Start(launch));
  const auto mapped = MappedLike(prog->Pid(), {kWindowLibraryMapping, "libQt6Widgets"});
  EXPECT_EQ(mapped.size(), 2u) << testing::PrintToString(mapped);
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM"));
  EXPECT_EQ(prog->Output().find("работаю без окна"), std::string::npos) << prog->Output();
}

// A machine whose Qt cannot be loaded (here: a broken library found first): asked for the
// window, the program ends at once with the loader's reason and a pointer to -noui.
TEST_F(Headless, UnusableToolkitNamesNoui) {
  const fs::path libs = tmp.Path() / "libs";
  WriteFile(libs / "libQt6Widgets.so.6", "not an ELF file");
  WriteFile(tmp.Path() / "config.yaml", ConfigYAML(Config()));
  Env env = RunEnv();
  env.emplace_back("LD_LIBRARY_PATH", libs.string());
  for (auto& v : OffscreenWindowEnv()) env.push_back(std::move(v));
  base::ProcessOptions launch = ProgramOptions(tmp.Path(), std::move(env));
  launch.args.erase(launch.args.begin());  // no -noui
  Child run(launch);
  ASSERT_TRUE(run.Started()) << run.StartError();
  EXPECT_EQ(run.Stop(0, 30s).value_or(-1), 1);
  const std::string out = run.Output();
  EXPECT_NE(out.find("ui: модуль окна не загрузить: "), std::string::npos) << out;
  EXPECT_NE(out.find("libQt6Widgets.so.6"), std::string::npos) << out;
  EXPECT_NE(out.find("запустите с -noui"), std::string::npos) << out;
}
#endif

}  // namespace
}  // namespace corvantis::e2e
