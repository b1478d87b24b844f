/*
 * Drives runs of the program under test against fake services and collects what they print and
 * send. Config gathers the settings, Launch writes them out and adds a Child to runs_, and Start
 * also waits for the startup line. Ended runs stay in runs_, so Output can still join their text
 * after a restart, while prog points at the newest one. The message helpers reread the full list
 * of sent texts on each call, so tests take a count first and compare against it.
 */
#include "e2e/fixture.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace corvantis::e2e {

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    default: return "?";
  }
}

}  // namespace

void ProgramTest::StopRuns() {
  // SIGKILL can't be handled or ignored by the program. The entries stay in runs_, so a derived
  // TearDown that calls this first makes the base one stop each run a second time.
  for (auto& run : runs_) run->Stop(SIGKILL, 5s);
}

void ProgramTest::TearDown() {
  // Runs end before their output is saved and before the fakes they talk to go away.
  StopRuns();
  WriteFile(tmp.Path() / "corvantis.log", Output());
  tg.Stop();
  git.Stop();
  KillDescendants();
}

RunConfig ProgramTest::Config() const {
  RunConfig rc;
  rc.telegramURL = tg.BaseURL();
  rc.opencodeBin = AgentServerBin();
  // Depends on call order: a Config taken before the git host is started carries an empty base
  // URL.
  rc.gitBaseURL = git.Port() > 0 ? git.BaseURL() : "";
  rc.worktree = tmp.Path() / "worktree";
  rc.db = tmp.Path() / "corvantis.db";
  fs::create_directories(AgentIO());
  rc.sandboxPaths = AgentIO().string();
  // A sanitizer build's agent server stand-in reads the suppression files its options name; a
  // confined one may only read them when their folder is let in.
  for (const char* var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* opts = std::getenv(var);
    if (!opts) continue;
    const std::string text = opts;
    // With "a=1:suppressions=/src/x.supp:b=2" the value ends at the next colon, giving
    // /src/x.supp, and ":/src" is appended. A bare "x.supp" has no parent folder and adds nothing.
    // The search then goes on, so a repeated option counts too.
    for (size_t at = text.find("suppressions="); at != std::string::npos; at = text.find("suppressions=", at + 1)) {
      const size_t start = at + std::string("suppressions=").size();
      const size_t end = text.find_first_of(": ", start);
      const fs::path file = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (file.has_parent_path()) rc.sandboxPaths += ":" + file.parent_path().string();
    }
  }
  return rc;
}

void ProgramTest::Script(const nlohmann::json& script) const { WriteFile(ScriptPath(), script.dump()); }

long ProgramTest::Prompts(const std::string& agent) const {
  const auto prompted = PromptedAgents(AgentLog());
  return std::count(prompted.begin(), prompted.end(), agent);
}

Env ProgramTest::RunEnv() const {
  return {{"AGENT_SERVER_SCRIPT", ScriptPath().string()},
          {"AGENT_SERVER_LOG", AgentLog().string()},
          {"HOME", (tmp.Path() / "home").string()}};
}

Env ProgramTest::OffscreenWindowEnv() const {
  return {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_CONFIG_HOME", (tmp.Path() / "config").string()}};
}

Child& ProgramTest::Launch(const RunConfig& rc) {
  WriteFile(tmp.Path() / "config.yaml", ConfigYAML(rc));
  return Launch(ProgramOptions(tmp.Path(), RunEnv()));
}

Child& ProgramTest::Launch(const base::ProcessOptions& launch) {
  // Held by pointer so that growth of the vector doesn't move a Child that prog or a caller's
  // reference still points to.
  runs_.push_back(std::make_unique<Child>(launch));
  prog = runs_.back().get();
  return *prog;
}

void ProgramTest::Start(const RunConfig& rc) {
  Launch(rc);
  // A failed ASSERT leaves only this function, so callers wrap Start in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  ASSERT_TRUE(prog->Started()) << prog->StartError();
  ASSERT_TRUE(prog->WaitOutput(kStartedLine, 60s)) << prog->Output();
}

void ProgramTest::Start(const base::ProcessOptions& launch) {
  Launch(launch);
  ASSERT_TRUE(prog->Started()) << prog->StartError();
  ASSERT_TRUE(prog->WaitOutput(kStartedLine, 60s)) << prog->Output();
}

void ProgramTest::StopCleanly(Child& run, int sig, const std::string& what) {
  Clock::duration took{};
  auto status = run.Stop(sig, 30s, &took);
  // Has to be fatal, since the next line dereferences status.
  ASSERT_TRUE(status.has_value()) << "not stopped by " << what << " within 30 s\n" << run.Output();
  EXPECT_EQ(*status, 0) << run.Output();
  std::printf("e2e: %s to exit took %lld ms\n", what.c_str(), Millis(took));
  const std::string log = run.Output();
  EXPECT_NE(log.find(std::string("app: signal ") + signalName(sig) + " — shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("corvantis: остановлен"), std::string::npos) << log;
}

std::vector<std::string> ProgramTest::SentSince(size_t n) const {
  auto all = Sent();
  // Clamped so that n past the end yields an empty list: of 5 texts, n=3 gives the last two and
  // n=7 none.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
}

bool ProgramTest::WaitSent(size_t n, Clock::duration limit) const {
  return WaitUntil([&] { return Sent().size() >= n; }, limit);
}

bool ProgramTest::Told(const std::string& text) const {
  auto all = Sent();
  return std::find(all.begin(), all.end(), text) != all.end();
}

void ProgramTest::Approve() {
  // Counted before the first message, so earlier texts don't satisfy the waits: with 4 already
  // sent, they wait for 5 and then 6. The final consent isn't waited for, leaving its answers to
  // the caller.
  const size_t before = Sent().size();
  tg.PushMessage(kOwnerChat, "/start");
  ASSERT_TRUE(WaitSent(before + 1, 20s)) << prog->Output();
  tg.PushMessage(kOwnerChat, "Нужен файл health.txt в репозитории svc");
  ASSERT_TRUE(WaitSent(before + 2, 60s)) << prog->Output();
  tg.PushMessage(kOwnerChat, "создавай");
}

std::string ProgramTest::Output() const {
  std::string out;
  for (const auto& run : runs_) {
    if (!out.empty()) out += "\n----- next start -----\n";
    out += run->Output();
  }
  return out;
}

}  // namespace corvantis::e2e
