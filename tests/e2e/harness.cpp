#include "e2e/harness.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "testutil/net.h"

namespace corvantis::e2e {

void BecomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

namespace {

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  char state;
  std::string comm;
};

std::vector<ProcInfo> allProcs() {
  std::vector<ProcInfo> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    out.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid), state,
                   line.substr(open + 1, close - open - 1)});
  }
  return out;
}

std::vector<ProcInfo> descendantsOf(pid_t root, const std::vector<pid_t>& except = {}) {
  auto procs = allProcs();
  std::set<pid_t> tree{root};
  const std::set<pid_t> skip(except.begin(), except.end());
  std::vector<ProcInfo> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : procs) {
      if (tree.count(p.ppid) && !tree.count(p.pid) && !skip.count(p.pid)) {
        tree.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Descendants(const std::vector<pid_t>& except) {
  std::vector<std::string> out;
  for (const auto& p : descendantsOf(::getpid(), except))
    if (p.state != 'Z' && p.state != 'X') out.push_back(std::to_string(p.pid) + " " + p.comm);
  return out;
}

std::vector<std::string> DescendantCommandLines(const std::vector<pid_t>& except) {
  std::vector<std::string> out;
  for (const auto& p : descendantsOf(::getpid(), except)) {
    if (p.state == 'Z' || p.state == 'X') continue;
    std::string cmd = ReadFile(fs::path("/proc") / std::to_string(p.pid) / "cmdline");
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    out.push_back(cmd);
  }
  return out;
}

std::vector<std::string> SecretLeaks(const std::string& what, const std::string& text) {
  std::vector<std::string> out;
  for (const char* secret : {kBotToken, kGitToken, kServerPassword})
    if (text.find(secret) != std::string::npos) out.push_back(what + " holds " + secret);
  return out;
}

std::vector<std::string> SecretLeaksInFiles(const fs::path& root) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    for (auto& leak : SecretLeaks(p.string(), ReadFile(p))) out.push_back(std::move(leak));
  };
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    check(root);
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) check(it->path());
  return out;
}

void KillDescendants() {
  const pid_t self = ::getpid();
  for (int round = 0; round < 50; ++round) {
    auto procs = descendantsOf(self);
    bool any = false;
    for (const auto& p : procs) {
      if (p.state != 'Z' && p.state != 'X') {
        ::kill(p.pid, SIGKILL);
        any = true;
      }
      // Only adopted orphans are ours to reap; the test's own children are reaped by their owners.
      if (p.ppid == self && p.state == 'Z') ::waitpid(p.pid, nullptr, WNOHANG);
    }
    if (!any) return;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> SentTexts(const fixtures::FakeTelegram& tg, int64_t chatID) {
  std::vector<std::string> out;
  const std::string want = std::to_string(chatID);
  for (const auto& s : tg.SentMessages()) {
    if (!s.json.is_object()) continue;
    const auto& c = s.json.value("chat_id", nlohmann::json());
    std::string chat = c.is_string() ? c.get<std::string>() : c.dump();
    if (chat == want) out.push_back(s.json.value("text", ""));
  }
  return out;
}

std::vector<std::string> SentChats(const fixtures::FakeTelegram& tg) {
  std::vector<std::string> out;
  for (const auto& s : tg.SentMessages()) {
    if (!s.json.is_object()) continue;
    const auto& c = s.json.value("chat_id", nlohmann::json());
    out.push_back(c.is_string() ? c.get<std::string>() : c.dump());
  }
  return out;
}

Child::Child(base::ProcessOptions launch) {
  auto started = base::Process::Start(launch);
  if (started) proc_ = *started;
  else startErr_ = started.error().Message();
}

Child::~Child() {
  if (proc_ && !result_) Stop(SIGKILL, 5s);
}

pid_t Child::Pid() const { return proc_ ? proc_->Pid() : -1; }
pid_t Child::ProgramPid() const { return proc_ ? proc_->ProgramPid() : -1; }

std::string Child::Output() const {
  if (!proc_) return "";
  if (result_) return result_->output;
  return proc_->Output();
}

bool Child::WaitOutput(const std::string& needle, Clock::duration limit) const {
  return WaitUntil([&] { return Output().find(needle) != std::string::npos; }, limit, 100ms);
}

bool Child::Exited() const {
  if (result_) return true;
  if (!proc_) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(proc_->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == proc_->Pid();
}

std::optional<int> Child::Stop(int sig, Clock::duration limit, Clock::duration* took) {
  if (!proc_) return std::nullopt;
  if (result_) return result_->signal ? std::nullopt : std::optional<int>(result_->exitCode);
  auto t0 = Clock::now();
  // A watcher ignores the stop signals: they go to the program.
  if (sig == SIGKILL) proc_->Kill();
  else ::kill(proc_->ProgramPid(), sig);
  bool killed = false;
  if (!WaitUntil([&] { return Exited(); }, limit, 20ms)) {
    proc_->Kill();
    killed = true;
  }
  result_ = proc_->Wait();
  if (took) *took = Clock::now() - t0;
  if (killed || result_->signal) return std::nullopt;
  return result_->exitCode;
}

FakeModel::FakeModel(const fs::path& dir, const std::string& scriptJSON) {
  fs::path script = dir / "fake_model_script.json";
  fs::path portFile = dir / "fake_model.port";
  log_ = dir / "fake_model_requests.jsonl";
  WriteFile(script, scriptJSON);
  base::ProcessOptions launch;
  launch.program = FakeModelBin();
  launch.args = {"--port-file", portFile.string()};
  launch.env = {{"FAKE_MODEL_SCRIPT", script.string()}, {"FAKE_MODEL_LOG", log_.string()}};
  child_ = std::make_unique<Child>(launch);
  if (!child_->Started()) return;
  if (WaitUntil([&] { return fs::exists(portFile); }, 10s)) port_ = std::atoi(ReadFile(portFile).c_str());
}

std::vector<nlohmann::json> FakeModel::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

namespace {

std::string messagesText(const nlohmann::json& request, const std::string& role) {
  std::string out;
  if (!request.contains("messages") || !request["messages"].is_array()) return out;
  for (const auto& m : request["messages"]) {
    if (m.value("role", "") != role) continue;
    const nlohmann::json c = m.value("content", nlohmann::json());
    if (c.is_string()) out += c.get<std::string>();
    else if (c.is_array())
      for (const auto& p : c)
        if (p.is_object() && p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
    out += '\n';
  }
  return out;
}

}  // namespace

std::string SystemText(const nlohmann::json& request) { return messagesText(request, "system"); }
std::string UserText(const nlohmann::json& request) { return messagesText(request, "user"); }

std::string AgentRoleLine(const std::string& agent) {
  std::istringstream in(ReadFile(fs::path(CORVANTIS_SOURCE_DIR) / "src/agents/defs" / (agent + ".md")));
  std::string line;
  int fences = 0;
  while (std::getline(in, line)) {
    if (fences < 2) {
      if (line == "---") ++fences;
      continue;
    }
    if (!line.empty()) return line;
  }
  return "";
}

std::string ConfigYAML(const RunConfig& rc) {
  std::ostringstream y;
  y << "telegram:\n"
    << "  enabled: true\n"
    << "  token: \"" << kBotToken << "\"\n"
    << "  chat_id: \"" << kOwnerChat << "\"\n"
    << "  api_url: " << rc.telegramURL << "\n"
    << "opencode:\n"
    << "  bin: " << rc.opencodeBin << "\n"
    << "  hard_timeout: " << rc.hardTimeout << "\n"
    << "  idle_timeout: " << rc.idleTimeout << "\n"
    << "  poll_ms: " << rc.pollMs << "\n";
  if (!rc.maxCostPerTask.empty()) y << "  max_cost_per_task: " << rc.maxCostPerTask << "\n";
  if (!rc.maxTokensPerTask.empty()) y << "  max_tokens_per_task: " << rc.maxTokensPerTask << "\n";
  y << "  sandbox: " << rc.sandbox << "\n"
    << (rc.sandboxPaths.empty() ? std::string() : "  sandbox_paths: \"" + rc.sandboxPaths + "\"\n")
    << (rc.sandboxEnv.empty() ? std::string() : "  sandbox_env: \"" + rc.sandboxEnv + "\"\n")
    << "  serve:\n"
    << "    hostname: 127.0.0.1\n"
    << "    port: " << (rc.servePort ? rc.servePort : testutil::ClosedPort()) << "\n"
    << "    password: \"" << kServerPassword << "\"\n"
    << "git:\n"
    << "  base_url: \"" << rc.gitBaseURL << "\"\n"
    << "  token: \"" << kGitToken << "\"\n";
  if (!rc.forge.empty()) {
    y << "  forge: " << rc.forge << "\n"
      << "  forge_api_url: \"" << rc.forgeAPIURL << "\"\n"
      << "  forge_timeout: " << rc.forgeTimeout << "\n";
    if (!rc.forgePoll.empty()) y << "  forge_poll: " << rc.forgePoll << "\n";
  }
  y << "chat:\n"
    << "  poll_interval: 100ms\n"
    << "paths:\n"
    << "  worktree: " << rc.worktree.string() << "\n"
    << "  db: " << rc.db.string() << "\n"
    << "log:\n"
    << "  level: info\n";
  if (!rc.storageURL.empty()) y << "storage:\n  url: \"" << rc.storageURL << "\"\n";
  if (!rc.workerName.empty() || rc.workerSlots >= 0 || !rc.workerLease.empty()) {
    y << "worker:\n";
    if (!rc.workerName.empty()) y << "  name: " << rc.workerName << "\n";
    if (rc.workerSlots >= 0) y << "  slots: " << rc.workerSlots << "\n";
    if (!rc.workerLease.empty()) y << "  lease: " << rc.workerLease << "\n";
  }
  return y.str();
}

base::ProcessOptions ProgramOptions(const fs::path& dir, Env env) {
  base::ProcessOptions launch;
  launch.program = CorvantisBin();
  launch.args = {"-noui", "-config", (dir / "config.yaml").string()};
  launch.dir = dir.string();
  launch.unsetEnv = {"TG_TOKEN",     "TG_CHAT_ID",   "TG_API_URL",      "OPENCODE_SERVE_URL", "OPENCODE_SERVE_PASSWORD",
                    "GIT_BASE_URL", "GIT_TOKEN",    "CORVANTIS_DB",    "UPDATE_BASE_URL",    "UPDATE_TOKEN",
                    "UPDATE_OWNER", "UPDATE_PUBLIC_KEY", "CORVANTIS_DB_URL"};
  launch.env = std::move(env);
  return launch;
}

std::unique_ptr<Child> StartCorvantis(const fs::path& dir, const RunConfig& rc, Env env) {
  WriteFile(dir / "config.yaml", ConfigYAML(rc));
  return std::make_unique<Child>(ProgramOptions(dir, std::move(env)));
}

nlohmann::json HealthProposal() {
  return {{"phase", "propose"},
          {"title", "Эндпоинт здоровья"},
          {"goal", "Добавить файл health.txt"},
          {"repos", {"svc"}},
          {"why", "Мониторинг"},
          {"ac", "health.txt содержит ok"},
          {"chat_reply", "Предлагаю черновик"}};
}

nlohmann::json TaskScript(const nlohmann::json& agents) {
  nlohmann::json script = {{"analyst", {{{"text", HealthProposal().dump()}}}}, {"*", {{"text", "ok"}}}};
  script.update(agents);
  return script;
}

std::vector<std::string> PromptedAgents(const fs::path& agentLog) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(agentLog));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("kind", "") == "prompt") out.push_back(j.value("agent", ""));
  }
  return out;
}

long long Millis(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string CorvantisBin() { return CORVANTIS_BINARY_DIR "/corvantis"; }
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

std::string AgentServerBin() { return CORVANTIS_FIXTURES_DIR "/agent_server/agent_server"; }
std::string FakeModelBin() { return CORVANTIS_FIXTURES_DIR "/fake_model/fake_model"; }

namespace {

bool versionAtLeast(const std::string& have, const std::string& want) {
  auto parts = [](const std::string& v) {
    std::vector<int> out;
    std::istringstream in(v);
    std::string p;
    while (std::getline(in, p, '.')) out.push_back(std::atoi(p.c_str()));
    out.resize(3);
    return out;
  };
  return parts(have) >= parts(want);
}

std::string reportedVersion(const std::string& bin) {
  TempDir scratch(false);  // the program writes logs under its data folder even for --version
  base::ProcessOptions launch;
  launch.program = bin;
  launch.args = {"--version"};
  launch.env = {{"HOME", scratch.Path().string()},
              {"XDG_CONFIG_HOME", (scratch.Path() / "config").string()},
              {"XDG_DATA_HOME", (scratch.Path() / "data").string()},
              {"XDG_STATE_HOME", (scratch.Path() / "state").string()},
              {"XDG_CACHE_HOME", (scratch.Path() / "cache").string()}};
  auto out = base::Run(base::Background(), launch);
  if (!out || out->exitCode != 0) return "";
  std::string text = out->output;
  // The last line that starts with a digit.
  std::string version;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) version = line;
  }
  return version;
}

}  // namespace

std::string FindOpencode(std::string* whyNot) {
  std::vector<std::string> candidates;
  if (const char* e = std::getenv("CORVANTIS_E2E_OPENCODE"); e && *e) candidates.push_back(e);
  candidates.push_back(CORVANTIS_SOURCE_DIR "/.tools/opencode/node_modules/.bin/opencode");
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty()) candidates.push_back(d + "/opencode");
  }
  std::string tried;
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) != 0) continue;
    std::string v = reportedVersion(c);
    if (!v.empty() && versionAtLeast(v, "1.18.18")) return c;
    tried += " " + c + " (version \"" + v + "\")";
  }
  if (whyNot) {
    *whyNot = tried.empty() ? "no opencode found (run scripts/setup, which installs it into .tools/opencode, "
                              "or set CORVANTIS_E2E_OPENCODE)"
                            : "no opencode >= 1.18.18 found; tried" + tried;
  }
  return "";
}

std::vector<std::vector<std::string>> QueryDB(const fs::path& db, const std::string& sql, std::string* err) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    if (err) *err = h ? sqlite3_errmsg(h) : "open failed";
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    if (err) *err = sqlite3_errmsg(h);
    sqlite3_close(h);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      auto* t = sqlite3_column_text(st, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

}  // namespace corvantis::e2e
