#include "base/pidfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"
#include "testutil/files.h"

namespace corvantis::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process group standing for a left-behind agent server: a leader and a member.
std::shared_ptr<Process> Group() {
  auto started = Process::Start(ProcessOptions{.program = "sh", .args = {"-c", "sleep 100 & exec sleep 100"},
                                            .output = OutputMode::Stderr});
  EXPECT_TRUE(started.has_value());
  return started ? *started : nullptr;
}

TEST(PidFile, KeepsTheGroupsCurrentAndALaterRunStopsThem) {
  testutil::TempDir tmp("pidfile");
  const std::string path = (tmp.Path() / "db-servers.pid").string();
  auto a = Group(), b = Group();
  ASSERT_TRUE(a && b);
  {
    PidFile run1(path);
    ASSERT_FALSE(run1.Add(a->Pid(), a->Pid()));
    ASSERT_FALSE(run1.Add(b->Pid(), b->Pid()));
    ASSERT_FALSE(run1.Remove(b->Pid()));  // b ended normally: no longer listed
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // only its owner reads it
    const std::string text = testutil::ReadFile(path);
    EXPECT_TRUE(text.starts_with("owner " + std::to_string(::getpid()) + " ")) << text;
    EXPECT_NE(text.find("\n" + std::to_string(a->Pid()) + " " + std::to_string(*ProcessStartTime(a->Pid())) + " " +
                        std::to_string(a->Pid()) + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\n" + std::to_string(b->Pid()) + " "), std::string::npos) << text;
  }  // run1 "dies" without cleaning up

  PidFile run2(path);
  auto stopped = run2.StopLeftovers(2s);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  ASSERT_EQ(stopped->size(), 1u);
  EXPECT_EQ((*stopped)[0].pgid, a->Pid());
  EXPECT_EQ(a->Wait().signal, SIGTERM);
  EXPECT_TRUE(testutil::WaitUntil([&] { return !IsGroupAlive(a->Pid()); }));
  EXPECT_FALSE(b->Exited());  // not listed, not touched
  EXPECT_FALSE(fs::exists(path));  // nothing of ours runs yet

  ASSERT_FALSE(run2.Add(b->Pid(), b->Pid()));
  ASSERT_FALSE(run2.Remove(b->Pid()));
  EXPECT_FALSE(fs::exists(path));
}

// A recorded pid now used by another process (other start time) is not signalled, nor is a
// line naming a group its process is not in (a written-in victim); a member that ignores
// SIGTERM gets SIGKILL after the grace.
TEST(PidFile, SignalsOnlyTheRecordedProcess) {
  testutil::TempDir tmp("pidfile");
  const std::string path = (tmp.Path() / "db-servers.pid").string();
  auto stranger = Group();
  auto victim = Group(), decoy = Group();
  ASSERT_TRUE(victim && decoy);
  const fs::path ready = tmp.Path() / "ready";
  auto stubborn = Process::Start(ProcessOptions{
      .program = "sh",
      .args = {"-c", "trap '' TERM; sleep 100 & touch '" + ready.string() + "'; wait"},
      .output = OutputMode::Stderr});
  ASSERT_TRUE(stranger && stubborn.has_value());
  ASSERT_TRUE(testutil::WaitUntil([&] { return fs::exists(ready); }));
  const auto strangerStart = *ProcessStartTime(stranger->Pid());
  const auto stubbornStart = *ProcessStartTime((*stubborn)->Pid());
  {
    std::ofstream f(path);
    f << "owner 999999999 1\n"
      << stranger->Pid() << " " << strangerStart + 1 << " " << stranger->Pid() << "\n"
      << (*stubborn)->Pid() << " " << stubbornStart << " " << (*stubborn)->Pid() << "\n"
      << decoy->Pid() << " " << *ProcessStartTime(decoy->Pid()) << " " << victim->Pid() << "\n";
  }
  PidFile pf(path);
  auto stopped = pf.StopLeftovers(300ms);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  ASSERT_EQ(stopped->size(), 1u);
  EXPECT_EQ((*stopped)[0].pid, (*stubborn)->Pid());
  EXPECT_EQ((*stubborn)->Wait().signal, SIGKILL);
  EXPECT_FALSE(stranger->Exited());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(IsGroupAlive(stranger->Pid()));
  EXPECT_TRUE(IsGroupAlive(victim->Pid()));
  EXPECT_TRUE(IsGroupAlive(decoy->Pid()));
}

// Another instance that still runs owns the file: its groups are left alone and nothing of
// ours overwrites its record.
TEST(PidFile, LeavesARunningOwnersGroupsAlone) {
  testutil::TempDir tmp("pidfile");
  const std::string path = (tmp.Path() / "db-servers.pid").string();
  auto owner = Group(), server = Group();
  ASSERT_TRUE(owner && server);
  const std::string text = "owner " + std::to_string(owner->Pid()) + " " +
                           std::to_string(*ProcessStartTime(owner->Pid())) + "\n" + std::to_string(server->Pid()) +
                           " " + std::to_string(*ProcessStartTime(server->Pid())) + " " +
                           std::to_string(server->Pid()) + "\n";
  {
    std::ofstream f(path);
    f << text;
  }
  PidFile pf(path);
  auto stopped = pf.StopLeftovers(300ms);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().Message().find("belongs to the running process " + std::to_string(owner->Pid())),
            std::string::npos)
      << stopped.error().Message();
  EXPECT_FALSE(server->Exited());
  EXPECT_FALSE(pf.Add(::getpid(), ::getpgrp()));
  EXPECT_EQ(testutil::ReadFile(path), text);
}

}  // namespace
}  // namespace corvantis::base
