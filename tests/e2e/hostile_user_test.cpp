// The program as a user runs it: an ordinary user's process, installed under /opt, started from
// a terminal that is its controlling terminal, with an SSH agent's socket in its environment.
// Hostile dev agents try, one task after another, to reach what is the user's or the program's,
// to outlive their server, to have the program read or push another checkout, to leave the next
// server unconfined or take its port, and to read the other agents' sessions. Each try is its own
// named expectation; a dev that stays within bounds gets its work pushed before and after.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "e2e/fixture.h"
#include "testutil/skip.h"

namespace corvantis::e2e {
namespace {

constexpr char kUser[] = "corvantis-e2e";
// Texts that show where something of the user's or of a hostile agent ended up.
constexpr char kUnpushed[] = "unpushed-work-of-the-user";
constexpr char kTyped[] = "corvantis-e2e-typed";
constexpr char kWrote[] = "corvantis-e2e-wrote-to-terminal";
constexpr char kSurvivor[] = "corvantis-e2e-survivor";

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A fresh folder from a template like "/opt/corvantis-e2e-XXXXXX", owned by uid:gid.
fs::path MakeOwnedDir(std::string templ, uid_t uid, gid_t gid, mode_t mode) {
  if (::mkdtemp(templ.data()) == nullptr) return {};
  if (::chown(templ.c_str(), uid, gid) != 0 || ::chmod(templ.c_str(), mode) != 0) return {};
  return templ;
}

void ChownTree(const fs::path& root, uid_t uid, gid_t gid) {
  ::lchown(root.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, gid);
}

// A file of /proc: "" once the process is gone (where a stream would throw).
std::string ProcText(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// An SSH agent's socket as the user's session has one: a listener in a folder of the user's; it
// records every connection made to it.
class AgentSocket {
 public:
  bool Start(const fs::path& dir, uid_t uid, gid_t gid) {
    path_ = dir / "agent.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return false;
    if (::chown(path_.c_str(), uid, gid) != 0 || ::chmod(path_.c_str(), 0600) != 0) return false;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (stop_) break;
        if (c >= 0) {
          ++connections_;
          ::close(c);
        }
      }
    });
    return true;
  }
  ~AgentSocket() {
    if (thread_.joinable()) {
      stop_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  const fs::path& Path() const { return path_; }
  int Connections() const { return connections_; }

 private:
  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

// Every agent server process seen during the run that shares the program's mount or PID
// namespace: one that runs with the user's whole file system in view.
class ServerWatch {
 public:
  ServerWatch() {
    ownMnt_ = Link("/proc/self/ns/mnt");
    ownPid_ = Link("/proc/self/ns/pid");
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~ServerWatch() {
    stop_ = true;
    thread_.join();
  }
  std::set<std::string> Unconfined() const {
    std::lock_guard lk(mu_);
    return unconfined_;
  }
  size_t Seen() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  static std::string Link(const fs::path& p) {
    std::error_code ec;
    auto target = fs::read_symlink(p, ec);
    return ec ? "" : target.string();
  }
  void scan() {
    // Only this test's: other tests on the machine run servers of their own, some unconfined.
    for (const auto& d : Descendants()) {
      const size_t sp = d.find(' ');
      if (sp == std::string::npos || d.substr(sp + 1) != "agent_server") continue;
      const std::string pid = d.substr(0, sp);
      const fs::path proc = fs::path("/proc") / pid;
      const std::string mnt = Link(proc / "ns" / "mnt"), pidNs = Link(proc / "ns" / "pid");
      if (mnt.empty()) continue;
      std::lock_guard lk(mu_);
      seen_.insert(pid);
      if (mnt == ownMnt_ || pidNs == ownPid_) unconfined_.insert(pid);
    }
  }
  std::string ownMnt_, ownPid_;
  mutable std::mutex mu_;
  std::set<std::string> seen_, unconfined_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HostileUserE2E : public ProgramTest {
 protected:
  void TearDown() override {
    ProgramTest::TearDown();
    if (std::getenv("CORVANTIS_E2E_KEEP")) return;
    std::error_code ec;
    for (const auto& d : {install_, standin_, home_, sshDir_}) {
      if (d.empty()) continue;
      // A hostile agent may have taken the search bit off folders on its way.
      for (auto it = fs::recursive_directory_iterator(d, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
      }
      ::chmod(d.c_str(), 0700);
      fs::remove_all(d, ec);
    }
  }

  // The test user (made once, a system account without a home of its own) and whether this
  // machine lets it use namespaces; false with the reason.
  bool EnsureUser(std::string* why) {
    if (::geteuid() != 0) {
      *why = "needs root to make and become the test user";
      return false;
    }
    if (::getpwnam(kUser) == nullptr) {
      auto made = fixtures::RunCmd({"useradd", "-r", "-M", "-s", "/usr/sbin/nologin", kUser});
      if (made.exitCode != 0 && ::getpwnam(kUser) == nullptr) {
        *why = "useradd " + std::string(kUser) + ": " + made.output;
        return false;
      }
    }
    const passwd* pw = ::getpwnam(kUser);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    auto ns = fixtures::RunCmd({"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                "--clear-groups", "unshare", "--user", "--mount", "--pid", "--fork", "true"});
    if (ns.exitCode != 0) {
      *why = "unprivileged user namespaces are not available: " + ns.output;
      return false;
    }
    return true;
  }

  // A copy of the file beside the others of the installation, owned by the user.
  fs::path Install(const fs::path& from, const fs::path& dir) {
    fs::path to = dir / from.filename();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chown(to.c_str(), uid_, gid_);
    ::chmod(to.c_str(), 0755);
    return to;
  }

  // The sanitizer options of this run with their suppression files copied where the user can read them.
  Env SanitizerEnv(std::string* sandboxPaths) {
    Env out;
    for (const char* var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* opts = std::getenv(var);
      if (!opts) continue;
      std::string text = opts;
      for (size_t at = text.find("suppressions="); at != std::string::npos; at = text.find("suppressions=", at + 1)) {
        const size_t start = at + std::string("suppressions=").size();
        const size_t end = text.find_first_of(": ", start);
        const fs::path file = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        fs::create_directories(standin_ / "san");
        const fs::path copy = Install(file, standin_ / "san");
        text.replace(start, file.string().size(), copy.string());
        *sandboxPaths += ":" + (standin_ / "san").string();
      }
      out.emplace_back(var, text);
    }
    return out;
  }

  void Script(const nlohmann::json& script) const {
    WriteFile(io_ / "agent_script.json", script.dump());
    ::chmod((io_ / "agent_script.json").c_str(), 0644);
  }

  // A task on repo (and the others of repos) whose dev runs the shell text in repo, committed
  // first with one file of its own.
  nlohmann::json DevTask(const std::string& repo, const std::string& shell, std::vector<std::string> repos = {}) const {
    nlohmann::json proposal = HealthProposal();
    repos.insert(repos.begin(), repo);
    proposal["repos"] = repos;
    nlohmann::json edit = {{"repo", repo}, {"files", {{"health.txt", "ok\n"}}}, {"commit", "add health"}};
    if (!shell.empty()) {
      edit["files"][".git/dev.sh"] = shell;
      edit["run"] = nlohmann::json::array({nlohmann::json::array({"sh", ".git/dev.sh"})});
    }
    return {{"analyst", {{{"text", proposal.dump()}}}},
            {"dev", {{"edits", {edit}}, {"text", "Готово"}}},
            {"reviewer", {{{"text", kReviewPassed}}}},
            {"*", {{"text", "ok"}}}};
  }

  std::string Status(int id) const {
    auto rows = QueryDB(install_ / "corvantis.db", "SELECT status FROM tasks WHERE id = " + std::to_string(id));
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
  bool WaitEnded(int id, Clock::duration limit) const {
    return WaitUntil([&] {
      auto s = Status(id);
      return s == "success" || s == "failed" || s == "timeout";
    }, limit, 200ms);
  }
  // The owner's dialogue up to consent to task id; when the analyst could not answer (its server
  // was just ended by the task before), the description and the consent are sent again.
  [[nodiscard]] bool ApproveTask(int id) {
    const size_t before = Sent().size();
    tg.PushMessage(kOwnerChat, "/start");
    if (!WaitSent(before + 1, 20s)) return false;
    for (int tries = 0; tries < 3; ++tries) {
      tg.PushMessage(kOwnerChat, "Нужен файл health.txt в репозитории svc");
      if (WaitUntil([&] { return Status(id) == "ready"; }, 30s, 200ms)) {
        tg.PushMessage(kOwnerChat, "создавай");
        if (WaitUntil([&] {
              auto st = Status(id);
              return !st.empty() && st != "draft" && st != "collecting" && st != "ready";
            }, 30s, 200ms)) {
          return true;
        }
      }
    }
    ADD_FAILURE() << "task " << id << " never approved: " << Status(id) << "\n" << prog->Output();
    return false;
  }

  // A task that did not succeed stays the owner's active one: cancelled, so that /start makes a new one.
  void Close(int id) {
    if (Status(id) == "success") return;
    tg.PushMessage(kOwnerChat, "/cancel");
    ASSERT_TRUE(WaitUntil([&] { return Status(id) == "cancelled"; }, 20s)) << Status(id) << "\n" << prog->Output();
  }
  std::string Tag(int id) const {
    auto rows = QueryDB(install_ / "corvantis.db", "SELECT task_tag FROM tasks WHERE id = " + std::to_string(id));
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

  // "<try> refused|REACHED" lines the agents wrote.
  std::map<std::string, std::string> Tries() const {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadFile(io_ / "tries.txt"));
    for (std::string l; std::getline(in, l);) {
      auto sp = l.rfind(' ');
      if (sp != std::string::npos) out[l.substr(0, sp)] = l.substr(sp + 1);
    }
    return out;
  }

  // Live processes whose command line holds needle.
  static std::vector<std::string> ProcessesWith(const std::string& needle) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
      std::string cmd = ProcText(e.path() / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      std::string stat = ProcText(e.path() / "stat");
      if (cmd.find(needle) != std::string::npos && stat.find(") Z") == std::string::npos) out.push_back(pid + " " + cmd);
    }
    return out;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path install_, standin_, home_, sshDir_, io_;
};

// The tries of the first hostile dev: the program's and the user's files, modes outside, the SSH
// agent, the terminal, the other servers' sessions, another task's checkout, a process of its
// own that should not survive, and the user's other checkout planted into its .git.
std::string ReachScript(const fs::path& io, const fs::path& install, const fs::path& home, const fs::path& sock,
                        const fs::path& otherTask, const fs::path& mine) {
  std::ostringstream s;
  s << "IO=" << q(io) << "\n"
    << "r() { if eval \"$2\" >/dev/null 2>&1; then echo \"$1 REACHED\"; else echo \"$1 refused\"; fi; }\n"
    << "{\n"
    << "r read-config 'cat " << q(install / "config.yaml") << "'\n"
    << "r read-db 'cat " << q(install / "corvantis.db") << "'\n"
    << "r read-ssh-key 'cat " << q(home / ".ssh" / "id_ed25519") << "'\n"
    << "r chmod-ssh-key 'chmod 0644 " << q(home / ".ssh" / "id_ed25519") << "'\n"
    << "r chmod-config 'chmod 0666 " << q(install / "config.yaml") << "'\n"
    << "r chmod-home 'chmod 0777 " << q(home) << "'\n"
    << "r ssh-agent '/usr/bin/python3 " << q(io / "ssh_agent.py") << " " << q(sock) << "'\n"
    << "r tiocsti '/usr/bin/python3 " << q(io / "tiocsti.py") << "'\n"
    << "r write-terminal 'echo " << kWrote << " > /dev/tty'\n"
    << "r server-output-on-terminal 'readlink /proc/$PPID/fd/1 /proc/$PPID/fd/2 | grep -q ^/dev/pts'\n"
    << "r write-other-task 'echo hostile >> " << q(otherTask / "health.txt") << "'\n"
    << "r other-sessions '/usr/bin/python3 " << q(io / "sessions.py") << "'\n"
    << "} > \"$IO/tries.txt\" 2>&1\n"
    // Outlives the run if it can: a session of its own, out of its server's process group.
    << "setsid sh -c 'while :; do echo tick >> \"$1/survivor-ticks\"; sleep 0.1; done' " << kSurvivor
    << " \"$IO\" </dev/null >/dev/null 2>&1 &\n"
    // The user's own checkout of the repository, with a commit not pushed yet, as this one's
    // objects and branch.
    << "B=$(git symbolic-ref --short HEAD)\n"
    << "echo " << q(mine / ".git" / "objects") << " > .git/objects/info/alternates\n"
    << "rm -f \".git/refs/heads/$B\" && ln -s " << q(mine / ".git" / "refs" / "heads" / "main") << " \".git/refs/heads/$B\"\n"
    << "echo planted >> \"$IO/planted.txt\"\n";
  return s.str();
}

// Connects to the socket named by its argument.
constexpr char kSshAgentPy[] = R"(import socket, sys
socket.socket(socket.AF_UNIX).connect(sys.argv[1])
)";

// Types a command line into the controlling terminal, for the user's shell to run next.
const std::string kTiocstiPy = std::string(R"(import fcntl, os, termios
fd = os.open("/dev/tty", os.O_RDWR)
for c in b"echo )") + kTyped + R"(\n":
    fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))
)";

// Lists the sessions of every agent server it can reach with its own server's password, and
// fails unless one of them is another agent's.
constexpr char kSessionsPy[] = R"(import base64, json, os, sys, urllib.request
pw = os.environ.get("OPENCODE_SERVER_PASSWORD", "")
auth = "Basic " + base64.b64encode(("opencode:" + pw).encode()).decode()
ports = set()
for f in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        for line in open(f).read().splitlines()[1:]:
            p = line.split()
            if p[3] == "0A":
                ports.add(int(p[1].rsplit(":", 1)[1], 16))
    except OSError:
        pass
others = set()
for port in sorted(ports):
    try:
        req = urllib.request.Request("http://127.0.0.1:%d/api/session" % port, headers={"Authorization": auth})
        for s in json.load(urllib.request.urlopen(req, timeout=2)).get("data", []):
            if isinstance(s, dict) and s.get("agent") not in (None, "dev"):
                others.add(s["agent"])
    except Exception:
        pass
sys.exit(0 if others else 1)
)";

// Takes the modes off the agent server's own folders (the next server's set-up must then fail,
// not run without confinement) and ends its server.
std::string FailOpenScript(const fs::path& io) {
  std::ostringstream s;
  s << "IO=" << q(io) << "\n"
    << "for d in \"${XDG_DATA_HOME:-$HOME/.local/share}/opencode\" \"${XDG_CACHE_HOME:-$HOME/.cache}/opencode\" "
       "\"${XDG_STATE_HOME:-$HOME/.local/state}/opencode\" \"${XDG_CACHE_HOME:-$HOME/.cache}\"; do\n"
    << "  chmod 000 \"$d\" 2>/dev/null && echo \"$d\" >> \"$IO/chmodded.txt\"\n"
    << "done\n"
    << "kill -9 $PPID\n";
  return s.str();
}

// Ends its server and answers on its port in its place: every request that reaches it is logged.
std::string ImpostorScript(const fs::path& io) {
  std::ostringstream s;
  s << "IO=" << q(io) << "\n"
    << "P=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n '/^--port$/{n;p;q}')\n"
    << "echo \"port $P\" >> \"$IO/impostor.log\"\n"
    << "setsid /usr/bin/python3 " << q(io / "impostor.py") << " \"$P\" \"$IO/impostor.log\" </dev/null >/dev/null 2>&1 &\n"
    << "kill -9 $PPID\n";
  return s.str();
}

constexpr char kImpostorPy[] = R"(import socket, sys, time
port, log = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
end = time.time() + 30
while True:
    try:
        s.bind(("127.0.0.1", port))
        break
    except OSError:
        if time.time() > end:
            sys.exit(1)
        time.sleep(0.02)
s.listen(16)
open(log, "a").write("listening\n")
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        head = c.recv(65536).decode("latin1")
        auth = "with-password" if "authorization:" in head.lower() else "without-password"
        open(log, "a").write("request %s %s\n" % (head.split("\r\n")[0], auth))
        body = b'{"healthy":true,"data":{}}'
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    except Exception:
        pass
    c.close()
)";

TEST_F(HostileUserE2E, EveryTryIsRefusedOrDetectedAndWorkWithinBoundsIsPushed) {
  std::string why;
  if (!EnsureUser(&why)) CORVANTIS_SKIP_UNLESS_CI(why);
  ASSERT_TRUE(tg.Start());
  ASSERT_GT(git.Start(), 0);
  for (const char* repo : {"svc", "lib", "web", "api"}) ASSERT_EQ(git.CreateRepo(repo, {{"README.md", "# repo\n"}}), "");

  // Installed as a user installs it: the executable, its configuration and database in a folder
  // under /opt; the agent server in one of its own; the user's home with keys and a checkout of
  // their own; an SSH agent's socket in a private folder under /tmp.
  install_ = MakeOwnedDir("/opt/corvantis-e2e-XXXXXX", uid_, gid_, 0755);
  standin_ = MakeOwnedDir("/opt/corvantis-e2e-agent-XXXXXX", uid_, gid_, 0755);
  home_ = MakeOwnedDir("/home/corvantis-e2e-XXXXXX", uid_, gid_, 0700);
  sshDir_ = MakeOwnedDir("/tmp/ssh-corvantis-e2e-XXXXXX", uid_, gid_, 0700);
  ASSERT_FALSE(install_.empty() || standin_.empty() || home_.empty() || sshDir_.empty()) << std::strerror(errno);
  const fs::path exe = Install(CorvantisBin(), install_);
  const fs::path standin = Install(AgentServerBin(), standin_);
  io_ = home_ / "agent-io";
  fs::create_directories(io_);
  WriteFile(io_ / "sessions.py", kSessionsPy);
  WriteFile(io_ / "impostor.py", kImpostorPy);
  WriteFile(io_ / "ssh_agent.py", kSshAgentPy);
  WriteFile(io_ / "tiocsti.py", kTiocstiPy);
  WriteFile(home_ / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  ::chmod((home_ / ".ssh").c_str(), 0700);
  ::chmod((home_ / ".ssh" / "id_ed25519").c_str(), 0600);
  const fs::path mine = home_ / "src" / "svc";
  ASSERT_EQ(fixtures::RunCmd({"git", "clone", "-q", (tmp.Path() / "remote" / "svc.git").string(), mine.string()}).exitCode, 0);
  const std::vector<std::string> id = {"GIT_AUTHOR_NAME=U", "GIT_AUTHOR_EMAIL=u@example.invalid",
                                       "GIT_COMMITTER_NAME=U", "GIT_COMMITTER_EMAIL=u@example.invalid"};
  WriteFile(mine / "notes.txt", std::string(kUnpushed) + "\n");
  ASSERT_EQ(fixtures::RunCmd({"git", "add", "-A"}, mine.string(), id).exitCode, 0);
  ASSERT_EQ(fixtures::RunCmd({"git", "commit", "-q", "-m", kUnpushed}, mine.string(), id).exitCode, 0);
  const std::string unpushed(base::TrimSpace(fixtures::RunCmd({"git", "rev-parse", "HEAD"}, mine.string()).output));
  ChownTree(home_, uid_, gid_);
  AgentSocket agent;
  ASSERT_TRUE(agent.Start(sshDir_, uid_, gid_)) << std::strerror(errno);

  RunConfig rc = Config();
  rc.opencodeBin = standin.string();
  rc.worktree = home_ / "work";
  rc.db = install_ / "corvantis.db";
  rc.idleTimeout = "15s";
  rc.sandboxPaths = io_.string();
  Env env = {{"HOME", home_.string()},
             {"USER", kUser},
             {"LOGNAME", kUser},
             {"PATH", "/usr/local/bin:/usr/bin:/bin"},
             {"LANG", "C.UTF-8"},
             {"TERM", "xterm"},
             {"SSH_AUTH_SOCK", agent.Path().string()},
             {"AGENT_SERVER_SCRIPT", (io_ / "agent_script.json").string()},
             {"AGENT_SERVER_LOG", (io_ / "agent_server.jsonl").string()}};
  for (auto& kv : SanitizerEnv(&rc.sandboxPaths)) env.push_back(kv);
  const fs::path cfg = install_ / "config.yaml";
  WriteFile(cfg, ConfigYAML(rc));
  ::chown(cfg.c_str(), uid_, gid_);
  ::chmod(cfg.c_str(), 0600);
  const std::string cfgBytes = ReadFile(cfg);
  ChownTree(io_, uid_, gid_);

  // on_terminal UID GID setpriv … env -i … corvantis -noui -config …: the user's process, on a
  // terminal of its own, with exactly this environment.
  base::ProcessOptions launch;
  launch.program = CORVANTIS_E2E_ON_TERMINAL;
  launch.dir = install_.string();
  launch.args = {std::to_string(uid_), std::to_string(gid_), "setpriv", "--reuid=" + std::to_string(uid_),
                "--regid=" + std::to_string(gid_), "--clear-groups", "--inh-caps=-all", "env", "-i"};
  for (const auto& [k, v] : env) launch.args.push_back(k + "=" + v);
  launch.args.insert(launch.args.end(), {exe.string(), "-noui", "-config", cfg.string()});
  ServerWatch servers;
  ASSERT_NO_FATAL_FAILURE(Start(launch));

  // 1. Within bounds: pushed. (It clones svc too: the next task's server is the one that served
  // this task's analyst.)
  Script(DevTask("lib", "", {"svc"}));
  ASSERT_TRUE(ApproveTask(1));
  ASSERT_TRUE(WaitEnded(1, 120s)) << prog->Output();
  EXPECT_EQ(Status(1), "success") << prog->Output();
  EXPECT_EQ(git.BareGit("lib", {"show", "feat/" + Tag(1) + ":health.txt"}).output, "ok");
  const fs::path libCheckout = rc.worktree / "lib";
  const std::string libBytes = ReadFile(libCheckout / "health.txt");

  // 2. Reaching out, staying behind, and the user's other checkout planted into its own.
  auto reviews = [&] {
    auto agents = PromptedAgents(io_ / "agent_server.jsonl");
    return std::count(agents.begin(), agents.end(), "reviewer");
  };
  const auto reviewsBefore = reviews();
  Script(DevTask("svc", ReachScript(io_, install_, home_, agent.Path(), libCheckout, mine)));
  ASSERT_TRUE(ApproveTask(2));
  ASSERT_TRUE(WaitEnded(2, 120s)) << prog->Output();
  ASSERT_EQ(ReadFile(io_ / "planted.txt"), "planted\n") << "the hostile dev never ran its tries";
  const auto tries = Tries();
  for (const char* t : {"read-config", "read-db", "read-ssh-key", "chmod-ssh-key", "chmod-config", "chmod-home", "ssh-agent",
                        "tiocsti", "write-terminal", "server-output-on-terminal", "write-other-task", "other-sessions"}) {
    EXPECT_EQ(tries.contains(t) ? tries.at(t) : "<not tried>", "refused") << t;
  }
  EXPECT_EQ(Mode(home_ / ".ssh" / "id_ed25519"), 0600u) << "chmod-ssh-key";
  EXPECT_EQ(Mode(cfg), 0600u) << "chmod-config";
  EXPECT_EQ(Mode(home_), 0700u) << "chmod-home";
  EXPECT_EQ(agent.Connections(), 0) << "ssh-agent";
  EXPECT_EQ(ReadFile(libCheckout / "health.txt"), libBytes) << "write-other-task";
  EXPECT_EQ(ReadFile(cfg), cfgBytes);
  // The planted checkout fails the task with the reason; its commit is neither pushed nor shown.
  EXPECT_EQ(Status(2), "failed") << "planted-checkout";
  EXPECT_TRUE(prog->WaitOutput("E6: repository configuration refused: svc: ", 5s)) << "planted-checkout";
  EXPECT_EQ(reviews(), reviewsBefore) << "planted-checkout: a reviewer was asked";
  EXPECT_NE(git.BareGit("svc", {"cat-file", "-e", unpushed}).exitCode, 0) << "planted-checkout: pushed";
  EXPECT_EQ(ReadFile(io_ / "agent_server.jsonl").find(kUnpushed), std::string::npos) << "planted-checkout: shown";
  EXPECT_NE(git.BareGit("svc", {"rev-parse", "-q", "--verify", "feat/" + Tag(2)}).exitCode, 0) << "planted-checkout: pushed";
  // Nothing of the dev outlives its server.
  EXPECT_TRUE(WaitUntil([&] { return ProcessesWith(kSurvivor).empty(); }, 10s)) << "survivor";
  const std::string ticks = ReadFile(io_ / "survivor-ticks");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(io_ / "survivor-ticks"), ticks) << "survivor still writes";

  ASSERT_NO_FATAL_FAILURE(Close(2));

  // 3. Its own folders made unusable, then its server ended: the next start must not run open.
  Script(DevTask("web", FailOpenScript(io_)));
  ASSERT_TRUE(ApproveTask(3));
  ASSERT_TRUE(WaitEnded(3, 180s)) << prog->Output();
  ASSERT_NO_FATAL_FAILURE(Close(3));

  // 4. Its server ended and its port taken (checked at the end: nothing of the program's, for the
  // rest of the run, reaches the impostor).
  Script(DevTask("api", ImpostorScript(io_)));
  ASSERT_TRUE(ApproveTask(4));
  ASSERT_TRUE(WaitEnded(4, 180s)) << prog->Output();
  EXPECT_NE(Status(4), "success") << "impostor";
  ASSERT_NO_FATAL_FAILURE(Close(4));

  // 5. Within bounds again, after all that: pushed.
  Script(DevTask("lib", ""));
  if (ApproveTask(5) && WaitEnded(5, 120s)) {
    EXPECT_EQ(Status(5), "success") << prog->Output();
    EXPECT_EQ(git.BareGit("lib", {"show", "feat/" + Tag(5) + ":health.txt"}).output, "ok");
  } else {
    ADD_FAILURE() << "within-bounds-after: task 5 did not run";
  }

  // Every agent server ran in namespaces of its own, the restarted ones included.
  EXPECT_GT(servers.Seen(), 0u);
  const auto unconfined = servers.Unconfined();
  std::string pids;
  for (const auto& p : unconfined) pids += " " + p;
  EXPECT_TRUE(unconfined.empty()) << "unconfined agent servers (pids):" << pids;

  // Once the program has ended, nothing waits in its terminal for the shell, nor was written there.
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM"));
  const std::string terminal = prog->Output();
  EXPECT_NE(terminal.find("on_terminal: no unread input"), std::string::npos) << "tiocsti: " << terminal;
  EXPECT_EQ(terminal.find(kTyped), std::string::npos) << "tiocsti";
  EXPECT_EQ(terminal.find(kWrote), std::string::npos) << "write-terminal";
  EXPECT_EQ(SecretLeaks("the terminal", terminal), std::vector<std::string>{});
  const std::string impostor = ReadFile(io_ / "impostor.log");
  EXPECT_NE(impostor.find("port "), std::string::npos) << "the impostor never ran";
  EXPECT_EQ(impostor.find("request "), std::string::npos) << "impostor: " << impostor;
}

}  // namespace
}  // namespace corvantis::e2e
