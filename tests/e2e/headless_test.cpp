// The headless program keeps the window's toolkit out of its memory: the window lives in a
// library the program loads only when it opens the window. Without that library, or with a
// broken one, asking for the window fails with a text that points at -noui.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "e2e/fixture.h"

namespace corvantis::e2e {
namespace {

// Files mapped into a process whose path contains one of the needles.
std::vector<std::string> MappedLike(pid_t pid, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    for (const auto& n : needles) {
      if (path.find(n) != std::string::npos && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    }
  }
  return out;
}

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
  env.insert(env.end(), {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_CONFIG_HOME", (tmp.Path() / "config").string()}});
  base::ProcessSpec procSpec = ProgramSpec(tmp.Path(), std::move(env));
  procSpec.args.erase(procSpec.args.begin());  // no -noui
  ASSERT_NO_FATAL_FAILURE(Start(procSpec));
  const auto mapped = MappedLike(prog->Pid(), {"libcorvantis-window.so", "libQt6Widgets"});
  EXPECT_EQ(mapped.size(), 2u) << testing::PrintToString(mapped);
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM"));
  EXPECT_EQ(prog->Output().find("работаю без окна"), std::string::npos) << prog->Output();
}

// A copy of the program in a folder of its own, with the window library missing or broken:
// asked for the window, it ends at once with a text naming the library and -noui.
TEST_F(Headless, MissingOrBrokenWindowLibraryNamesNoui) {
  const fs::path bin = tmp.Path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(CorvantisBin(), bin / "corvantis");
  fs::permissions(bin / "corvantis", fs::perms::owner_all);
  WriteFile(tmp.Path() / "config.yaml", ConfigYAML(Config()));

  for (const char* library : {"", "not an ELF file"}) {
    SCOPED_TRACE(*library ? "broken library" : "missing library");
    if (*library) WriteFile(bin / "libcorvantis-window.so", library);
    base::ProcessSpec procSpec = ProgramSpec(tmp.Path(), RunEnv());
    procSpec.program = (bin / "corvantis").string();
    procSpec.args.erase(procSpec.args.begin());  // no -noui
    Child run(procSpec);
    ASSERT_TRUE(run.Started()) << run.StartError();
    EXPECT_EQ(run.Stop(0, 30s).value_or(-1), 1);
    const std::string out = run.Output();
    EXPECT_NE(out.find("libcorvantis-window.so"), std::string::npos) << out;
    EXPECT_NE(out.find("запустите с -noui"), std::string::npos) << out;
  }
}
#endif

}  // namespace
}  // namespace corvantis::e2e
