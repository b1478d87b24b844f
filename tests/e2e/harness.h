#pragma once
// Shared pieces of the end-to-end tests: the real `corvantis` process with a written
// configuration, the fake Bot API and git host in this process, a scripted model server, and
// cleanup that leaves no process behind even when a test fails halfway.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "fake_telegram.h"
#include "fixtures/git_http/git_http_server.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"
#include "testutil/files.h"

namespace corvantis::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Secrets of the test runs; none may ever show up in the program's log.
inline constexpr char kBotToken[] = "777001:E2E-bot-secret-Zq9";
inline constexpr char kGitToken[] = "e2e-git-secret-Vw3";
inline constexpr char kServerPassword[] = "e2e-serve-secret-Kp7";
inline constexpr int64_t kOwnerChat = 424242;
inline constexpr int64_t kStrangerChat = 999001;

// "<what> holds <secret>" for each of the three secrets found in text.
std::vector<std::string> SecretLeaks(const std::string& what, const std::string& text);
// The same for every file under root (or root itself when it is a file).
std::vector<std::string> SecretLeaksInFiles(const fs::path& root);

// The shared wait, polling less often: these conditions read /proc and the fakes' records.
inline bool WaitUntil(const std::function<bool()>& pred, Clock::duration limit, Clock::duration step = 50ms) {
  return testutil::WaitUntil(pred, limit, step);
}

using testutil::ReadFile;
using testutil::WriteFile;

// A fresh directory under the system temp dir, removed at the end unless CORVANTIS_E2E_KEEP is set.
class TempDir : public testutil::TempDir {
 public:
  explicit TempDir(bool keepable = true) : testutil::TempDir("e2e", keepable ? "CORVANTIS_E2E_KEEP" : nullptr) {}
};

// Makes this process the reaper of every orphan it spawned indirectly (agent servers left by a
// crashed program), so KillDescendants can find and end them.
void BecomeSubreaper();
// Live (non-zombie) descendants of this process, as "pid comm" texts, leaving out the subtrees
// of the given children (fixtures the test runs itself).
std::vector<std::string> Descendants(const std::vector<pid_t>& except = {});
// Command lines (arguments joined by spaces) of the live descendants, except those subtrees.
std::vector<std::string> DescendantCommandLines(const std::vector<pid_t>& except = {});
// SIGKILLs every descendant and reaps the orphans among them.
void KillDescendants();

// The program's own texts to the owner: the text members of the sendMessage calls to chatID.
std::vector<std::string> SentTexts(const fixtures::FakeTelegram& tg, int64_t chatID);
// Every sendMessage chat_id seen.
std::vector<std::string> SentChats(const fixtures::FakeTelegram& tg);

// A child process with captured output (stdout and stderr together).
class Child {
 public:
  Child(base::ProcessOptions launch);
  ~Child();
  bool Started() const { return proc_ != nullptr; }
  const std::string& StartError() const { return startErr_; }
  pid_t Pid() const;
  // The program itself (Pid() is its watcher's when it was started with endWithUs).
  pid_t ProgramPid() const;
  std::string Output() const;
  bool WaitOutput(const std::string& needle, Clock::duration limit) const;
  // Sends sig and waits up to limit for the exit; SIGKILL after that. The exit status, or
  // nullopt when it had to be killed.
  std::optional<int> Stop(int sig, Clock::duration limit, Clock::duration* took = nullptr);
  bool Exited() const;

 private:
  std::shared_ptr<base::Process> proc_;
  std::string startErr_;
  std::optional<base::ProcessOutput> result_;
};

// The scripted OpenAI-compatible model server (tests/fixtures/fake_model).
class FakeModel {
 public:
  FakeModel(const fs::path& dir, const std::string& scriptJSON);
  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  // Every request body received so far, oldest first (parsed JSON objects).
  std::vector<nlohmann::json> Requests() const;
  const fs::path& LogPath() const { return log_; }
  Child& Process() { return *child_; }

 private:
  fs::path log_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// Texts of a model request: its system messages and its user messages, each joined.
std::string SystemText(const nlohmann::json& request);
std::string UserText(const nlohmann::json& request);

// The first line of an agent's instructions (after the front matter) as shipped in
// src/agents/defs: the text the fake model recognises an agent by.
std::string AgentRoleLine(const std::string& agent);

// Settings of one program run; turned into config.yaml.
struct RunConfig {
  std::string telegramURL;
  std::string opencodeBin;
  std::string gitBaseURL;  // empty: none
  std::string forge;        // git.forge; empty: left out
  std::string forgeAPIURL;  // git.forge_api_url
  std::string forgeTimeout = "2s";
  std::string forgePoll;  // git.forge_poll; empty: left out (the default)
  std::string pollMs = "200ms";
  std::string idleTimeout = "60s";
  std::string hardTimeout = "3m";
  std::string maxCostPerTask;    // empty: not written
  std::string maxTokensPerTask;  // empty: not written
  int servePort = 0;  // 0: a port that is free now (the agent server pool starts looking there)
  fs::path worktree;
  fs::path db;
  std::string sandbox = "auto";  // opencode.sandbox
  std::string sandboxPaths;      // opencode.sandbox_paths; empty: none
  // opencode.sandbox_env: the stand-in's script and log, and a sanitizer build's options.
  std::string sandboxEnv = "AGENT_SERVER_*,ASAN_OPTIONS,LSAN_OPTIONS,UBSAN_OPTIONS,TSAN_OPTIONS";
  std::string storageURL;   // storage.url; empty: the SQLite file db
  std::string workerName;   // worker.name; empty: left out
  int workerSlots = -1;     // worker.slots; negative: left out
  std::string workerLease;  // worker.lease; empty: left out
};
std::string ConfigYAML(const RunConfig& rc);

using Env = std::vector<std::pair<std::string, std::string>>;

// `corvantis -noui -config <dir>/config.yaml`, run in dir. The overrides the program reads from
// its environment are left out, so that the caller's own never leak into a run; env is added.
base::ProcessOptions ProgramOptions(const fs::path& dir, Env env = {});

// The analyst's answer that proposes the usual task of these runs: health.txt in the repository svc.
nlohmann::json HealthProposal();
// A stand-in agent server script in which the analyst proposes HealthProposal's task at once,
// the agents named in `agents` answer as given there, and every other agent answers "ok".
nlohmann::json TaskScript(const nlohmann::json& agents = nlohmann::json::object());
// A reviewer's verdict that passes.
inline constexpr char kReviewPassed[] =
    R"({"passed":true,"critical_issues":[],"solid_violations":[],"comments":[]})";
// The agents of the prompts the stand-in agent server logged (AGENT_SERVER_LOG), oldest first.
std::vector<std::string> PromptedAgents(const fs::path& agentLog);

long long Millis(Clock::duration d);

// One program run: rc written to <dir>/config.yaml, then ProgramOptions(dir, env).
std::unique_ptr<Child> StartCorvantis(const fs::path& dir, const RunConfig& rc, Env env);

std::string CorvantisBin();
// Files mapped into process pid whose path contains one of the needles.
std::vector<std::string> MappedLike(pid_t pid, const std::vector<std::string>& needles);
std::string AgentServerBin();
std::string FakeModelBin();
// The real agent server: CORVANTIS_E2E_OPENCODE, the project-local install, or `opencode` on
// the PATH, when it reports a version of at least 1.18.18. Empty with the reason otherwise.
std::string FindOpencode(std::string* whyNot);

// Rows of a query on the SQLite file opened read-only; every column as text.
std::vector<std::vector<std::string>> QueryDB(const fs::path& db, const std::string& sql,
                                              std::string* err = nullptr);

}  // namespace corvantis::e2e
