#pragma once
// The frame of an end-to-end test: a scratch directory, the fake Bot API and git host, the
// program's runs, and a teardown that leaves no process behind however the test ended.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace corvantis::e2e {

// What the program logs once it is up.
inline constexpr char kStartedLine[] = "app: worker started";
// How the window library shows among a run's mappings: loaded from memory, not from a file.
inline constexpr char kWindowLibraryMapping[] = "/memfd:corvantis-window";

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BecomeSubreaper(); }
  // Stops the runs (their output goes to corvantis.log, kept with CORVANTIS_E2E_KEEP), the fakes,
  // and whatever was left behind.
  void TearDown() override;
  // The first step of TearDown, for a test that has something of its own to stop after the runs.
  void StopRuns();

  // The usual settings: the fake Bot API, the stand-in agent server, worktree and database in
  // tmp, and the git host once it was started.
  RunConfig Config() const;
  // Writes the stand-in agent server's script.
  void Script(const nlohmann::json& script) const;
  // The one folder of the test the confined stand-in agent server may read and write (its
  // script and logs); the program's own files stay out of its reach.
  fs::path AgentIO() const { return tmp.Path() / "agent-io"; }
  fs::path ScriptPath() const { return AgentIO() / "agent_script.json"; }
  fs::path AgentLog() const { return AgentIO() / "agent_server.jsonl"; }
  // How many prompts the stand-in agent server got for agent so far.
  long Prompts(const std::string& agent) const;
  // What a run gets beside ProgramOptions's cleared overrides: the script, the agent log, a HOME of
  // its own.
  Env RunEnv() const;
  // What a run with the window gets beside: Qt's offscreen platform (no display needed) and the
  // toolkit's settings kept in tmp.
  Env OffscreenWindowEnv() const;

  // Starts a run that becomes prog, without waiting: with rc written to config.yaml, or as launch says.
  Child& Launch(const RunConfig& rc);
  Child& Launch(const base::ProcessOptions& launch);
  // Launches and waits until the program is up.
  void Start(const RunConfig& rc);
  void Start(const base::ProcessOptions& launch);
  // Ends the run with sig and expects it to end by itself within 30 s, with status 0, the log
  // line of the signal and the program's last line. Prints "e2e: <what> to exit took N ms".
  void StopCleanly(Child& run, int sig, const std::string& what);

  // The program's texts to the owner: all, those from the n-th on, and a wait for n of them.
  std::vector<std::string> Sent() const { return SentTexts(tg, kOwnerChat); }
  std::vector<std::string> SentSince(size_t n) const;
  bool WaitSent(size_t n, Clock::duration limit) const;
  // Whether the owner was sent exactly this text.
  bool Told(const std::string& text) const;
  // The owner's dialogue up to consent to HealthProposal's task (the run starts right after).
  void Approve();

  // The output of every run so far, oldest first.
  std::string Output() const;

  TempDir tmp;
  fixtures::FakeTelegram tg{{.token = kBotToken}};
  fixtures::GitHttpServer git{(tmp.Path() / "remote").string(), kGitToken};
  Child* prog = nullptr;  // the latest run

 private:
  std::vector<std::unique_ptr<Child>> runs_;
};

// A program with the fake Bot API, the git host and one repository "svc" holding a README; rc
// holds the usual settings.
class SvcRepoTest : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tg.Start());
    ASSERT_GT(git.Start(), 0);
    ASSERT_EQ(git.CreateRepo("svc", {{"README.md", "# svc\n"}}), "");
    rc = Config();
  }

  // The first cell of a query on the program's database, or "<none …>" with the error.
  std::string q(const std::string& sql) const {
    std::string err;
    auto rows = QueryDB(rc.db, sql, &err);
    if (rows.empty() || rows[0].empty()) return "<none " + err + ">";
    return rows[0][0];
  }

  RunConfig rc;
};

}  // namespace corvantis::e2e
