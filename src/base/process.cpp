#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

extern char** environ;

namespace corvantis::base {

namespace {

// How long the output may stay open after the group is gone (a process that left the group
// but kept our pipe); after that we stop reading rather than hang.
constexpr auto kOutputGrace = std::chrono::seconds(2);

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra,
                                  const std::vector<std::string>& unset, bool inherit) {
  std::set<std::string> overridden(unset.begin(), unset.end());
  for (const auto& [k, v] : extra) overridden.insert(k);
  std::vector<std::string> env;
  for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!overridden.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}


// How long the watcher of a program gives its group to go after SIGTERM before SIGKILL.
constexpr int kWatcherStopGraceMs = 3000;

// Moves fd to a number of at least 10 (close-on-exec), so the stdio set-up cannot clobber it.
int highFd(int fd) {
  if (fd < 0 || fd >= 10) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// Our end of the lifeline: a pipe whose write end is never written and never leaves this
// process (close-on-exec, and children close what they do not need), so the kernel closes it
// exactly when this process ends, however it ends. Each watcher holds the read end.
int lifelineReadEnd() {
  static const int fd = [] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    (void)highFd(p[1]);  // kept open until the process ends
    return highFd(p[0]);
  }();
  return fd;
}

// What execvp would run, found before forking: after a fork only async-signal-safe calls are made.
std::string lookPath(const std::string& program, int& err) {
  err = 0;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  err = ENOENT;
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(cand.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    err = EACCES;
  }
  return "";
}

// A sealed in-memory file holding text: what a child reads at /dev/fd/3. Sealed, so nobody who
// reaches the descriptor can change it; every open of /dev/fd/3 starts from the beginning, so a
// program and its own helpers all read the whole of it.
Result<int> sealedFile(const std::string& text) {
  int fd = ::memfd_create("corvantis-config", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(Err("memfd: {}", std::strerror(errno)));
  if (int e = WriteAll(fd, text)) {
    ::close(fd);
    return Fail(Err("memfd: {}", std::strerror(e)));
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Err("memfd seal: {}", std::strerror(e)));
  }
  return highFd(fd);
}

// What the watcher tells the starter: the program's pid, or why it could not be started.
struct WatchReport {
  int failed;  // 0: value is the pid; otherwise value is an errno
  int value;
};

struct WatchPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: our directory
  int outFd;        // -1: our standard error
  int lifeFd;
  int reportFd;
  int fd3;       // -1: none
  int ruleset;   // -1: none
  bool keepCaps;
};

void writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void closeFrom(unsigned first) {
  if (::syscall(SYS_close_range, first, ~0u, 0u) == 0) return;
  for (int fd = static_cast<int>(first); fd < 4096; ++fd) ::close(fd);
}

// For a confined program: no capability survives its exec, even when we run as root (with
// CAP_SYS_PTRACE it could still read the environment and memory of processes outside).
// Without the right to drop them (not root) there are none to drop.
bool dropCapabilities() {
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) return false;
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  return true;
}

// Ends the watcher the way its program ended, so the starter sees the program's status.
[[noreturn]] void exitLike(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The watcher: runs in a fork of this (possibly multi-threaded) process, so it makes only
// async-signal-safe calls. It leads a new process group, starts the program in it and then
// waits for whichever comes first: the program's end (it exits likewise) or the lifeline's
// end (this process is gone: the group gets SIGTERM, then SIGKILL).
[[noreturn]] void watcherMain(const WatchPlan& plan) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "watcher", 0, 0, 0);  // tells it apart from this program in a process list
  struct sigaction act {};
  act.sa_handler = SIG_IGN;
  // The stop signals are meant for the program; the watcher stays to clean up after it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &act, nullptr);
  act.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &act, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int out = plan.outFd >= 0 ? ::fcntl(plan.outFd, F_DUPFD_CLOEXEC, 10) : -1;
  const int life = ::fcntl(plan.lifeFd, F_DUPFD_CLOEXEC, 10);
  const int report = ::fcntl(plan.reportFd, F_DUPFD_CLOEXEC, 10);
  const int ruleset = plan.ruleset >= 0 ? ::fcntl(plan.ruleset, F_DUPFD_CLOEXEC, 10) : -1;
  const int fd3 = plan.fd3 >= 0 ? ::fcntl(plan.fd3, F_DUPFD_CLOEXEC, 10) : -1;
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    WatchReport r{1, errno};
    writeAll(report, &r, sizeof r);
    ::_exit(127);
  }
  const int execRead = highFd(ep[0]);
  const int execWrite = highFd(ep[1]);

  pid_t child = ::fork();
  if (child < 0) {
    WatchReport r{1, errno};
    writeAll(report, &r, sizeof r);
    ::_exit(127);
  }
  if (child == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    const int to = out >= 0 ? out : 2;
    ::dup2(to, 1);
    if (to != 2) ::dup2(to, 2);
    unsigned keepBelow = 3;
    if (fd3 >= 0) {
      ::dup2(fd3, 3);
      keepBelow = 4;
    }
    // Nothing of ours (other pipes, sockets, the lifeline) reaches the program.
    ::syscall(SYS_close_range, keepBelow, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    int err = 0;
    if (plan.dir && ::chdir(plan.dir) != 0) {
      err = errno;
    } else if (plan.ruleset >= 0 && (ruleset < 0 || (!plan.keepCaps && !dropCapabilities()) || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                     ::syscall(SYS_landlock_restrict_self, ruleset, 0u) != 0)) {
      err = errno;
    } else {
      ::execve(plan.path, plan.argv, plan.envp);
      err = errno;
    }
    writeAll(execWrite, &err, sizeof err);
    ::_exit(127);
  }

  ::close(execWrite);
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(execRead, &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof execErr) {
    ::waitpid(child, nullptr, 0);
    WatchReport r{1, execErr};
    writeAll(report, &r, sizeof r);
    ::_exit(127);
  }
  WatchReport r{0, child};
  writeAll(report, &r, sizeof r);

  // Keep only the lifeline; our stdio goes nowhere, so no pipe of the starter stays open here.
  ::dup2(life, 3);
  closeFrom(4);
  int devnull = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(devnull, fd);
  if (devnull > 2) ::close(devnull);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0u));

  for (;;) {
    pollfd fds[2] = {{3, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 200);
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) exitLike(status);
    if (ready <= 0 || fds[0].revents == 0) continue;
    // The starter is gone (nothing is ever written, so this is the end of the pipe).
    ::kill(0, SIGTERM);
    for (int waited = 0; waited < kWatcherStopGraceMs; waited += 50) {
      if (::waitpid(child, &status, WNOHANG) == child) break;
      ::poll(nullptr, 0, 50);
    }
    ::kill(0, SIGKILL);  // leftovers of the group, and the watcher with them
    ::_exit(1);
  }
}

}  // namespace

std::string ExitText(int exitCode, int signal) {
  if (signal == 0) return Format("exit status {}", exitCode);
  return "signal: " + ToLower(::strsignal(signal) ? ::strsignal(signal) : Format("{}", signal));
}

struct Process::State {
  OutputMode mode = OutputMode::Capture;
  std::function<void(std::string_view)> sink;

  mutable std::mutex mu;  // guards reaped, output, readerDone
  std::condition_variable cv;
  bool reaped = false;
  bool readerDone = false;
  std::string output;

  int readFd = -1;
  int stopRead = -1, stopWrite = -1;  // wakes the reader when we give up on the output
  std::thread reader;

  std::mutex waitMu;  // serialises Wait; the first caller does the work
  bool waited = false;
  ProcessOutput result;  // how it ended; the output itself stays in output
  std::atomic<bool> exited{false};

  ~State() {
    closeFd(readFd);
    closeFd(stopRead);
    closeFd(stopWrite);
  }

  void readLoop() {
    char buf[8192];
    for (;;) {
      pollfd fds[2] = {{readFd, POLLIN, 0}, {stopRead, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (!fds[0].revents) continue;
      ssize_t got = ::read(readFd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::string_view chunk(buf, static_cast<size_t>(got));
      try {
        if (mode == OutputMode::Sink) {
          if (sink) sink(chunk);
        } else {
          std::lock_guard lk(mu);
          output.append(chunk);
        }
      } catch (...) {
        // Keep draining the pipe (a child writing into a full one would hang), minus this chunk.
        Log("process: output reader failed: {}", CaughtText());
      }
    }
    std::lock_guard lk(mu);
    readerDone = true;
    cv.notify_all();
  }
};

Process::Process(pid_t pid, pid_t programPid, std::shared_ptr<State> st)
    : pid_(pid), programPid_(programPid), st_(std::move(st)) {}

namespace {

// Forks the watcher (see watcherMain) and waits for its word: the program's pid or the errno
// of its failed start. The watcher's pid is the group's id.
Result<std::pair<pid_t, pid_t>> startWatched(const ProcessOptions& cmd, char* const* argv, char* const* envp,
                                             int outFd, int fd3) {
  int lookErr = 0;
  const std::string path = lookPath(cmd.program, lookErr);
  if (path.empty()) return Fail(Err("exec {}: {}", Quote(cmd.program), std::strerror(lookErr)));
  const int life = lifelineReadEnd();
  if (life < 0) return Fail(Err("exec {}: lifeline: {}", Quote(cmd.program), std::strerror(errno)));
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return Fail(Err("exec {}: pipe: {}", Quote(cmd.program), std::strerror(errno)));
  const WatchPlan plan{path.c_str(), argv, envp, cmd.dir.empty() ? nullptr : cmd.dir.c_str(), outFd, life, rp[1], fd3, cmd.landlockRuleset,
                        cmd.keepCapabilities};
  pid_t watcher = ::fork();
  if (watcher == 0) watcherMain(plan);
  int forkErr = errno;
  ::close(rp[1]);
  if (watcher < 0) {
    ::close(rp[0]);
    return Fail(Err("exec {}: fork: {}", Quote(cmd.program), std::strerror(forkErr)));
  }
  WatchReport r{1, EIO};
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(rp[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(rp[0]);
  if (got != sizeof r || r.failed) {
    if (got != sizeof r) r = {1, EIO};
    ::waitpid(watcher, nullptr, 0);
    return Fail(Err("exec {}: {}", Quote(cmd.program), std::strerror(r.value)));
  }
  return std::pair<pid_t, pid_t>{watcher, static_cast<pid_t>(r.value)};
}

}  // namespace

Result<std::shared_ptr<Process>> Process::Start(const ProcessOptions& cmd) {
  auto st = std::make_shared<State>();
  st->mode = cmd.output;
  st->sink = cmd.sink;

  int outPipe[2] = {-1, -1};
  if (cmd.output != OutputMode::Stderr) {
    int stopPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
      int e = errno;
      closeFd(outPipe[0]);
      closeFd(outPipe[1]);
      return Fail(Err("exec {}: pipe: {}", Quote(cmd.program), std::strerror(e)));
    }
    st->readFd = outPipe[0];
    st->stopRead = stopPipe[0];
    st->stopWrite = stopPipe[1];
  }

  std::vector<std::string> argStore;
  argStore.push_back(cmd.program);
  argStore.insert(argStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(cmd.env, cmd.unsetEnv, cmd.inheritEnv);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fd3 = -1;
  if (!cmd.fd3Content.empty()) {
    auto made = sealedFile(cmd.fd3Content);
    if (!made) {
      closeFd(outPipe[1]);
      return Fail(Err("exec {}: {}", Quote(cmd.program), made.error()));
    }
    fd3 = *made;
  }
  struct Fd3Closer {
    int& fd;
    ~Fd3Closer() { closeFd(fd); }
  } fd3Closer{fd3};

  if (cmd.landlockRuleset >= 0 && !cmd.endWithUs) {
    closeFd(outPipe[1]);
    return Fail(Err("exec {}: a confined program needs endWithUs", Quote(cmd.program)));
  }
  pid_t pid = -1, programPid = -1;
  if (cmd.endWithUs) {
    auto started = startWatched(cmd, argv.data(), envp.data(), outPipe[1], fd3);
    closeFd(outPipe[1]);
    if (!started) return Fail(started.error());
    std::tie(pid, programPid) = *started;
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (cmd.output == OutputMode::Stderr) {
      posix_spawn_file_actions_adddup2(&fa, 2, 1);
    } else {
      posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
      posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
    }
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    // Nothing of ours (sockets, other children's pipes) leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, fd3 >= 0 ? 4 : 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    bool search = cmd.program.find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data())
                    : ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    closeFd(outPipe[1]);
    if (rc != 0) return Fail(Err("exec {}: {}", Quote(cmd.program), std::strerror(rc)));
    programPid = pid;
  }

  if (st->readFd >= 0) {
    st->reader = std::thread([s = st.get()] { s->readLoop(); });
  } else {
    st->readerDone = true;
  }
  return std::shared_ptr<Process>(new Process(pid, programPid, std::move(st)));
}

Process::~Process() {
  Kill();
  Wait();
}

void Process::Kill() {
  std::lock_guard lk(st_->mu);
  // Once the leader is reaped its pid may be reused; the group was killed at that point.
  if (!st_->reaped) ::killpg(pid_, SIGKILL);
}

bool Process::Exited() const { return st_->exited.load(); }

std::string Process::Output() const {
  std::lock_guard lk(st_->mu);
  return st_->output;
}

ProcessOutput Process::Wait() {
  ProcessOutput res = waitExit();
  std::lock_guard lk(st_->mu);
  res.output = st_->output;
  return res;
}

ProcessOutput Process::WaitTakingOutput() {
  ProcessOutput res = waitExit();
  std::lock_guard lk(st_->mu);
  res.output = std::move(st_->output);
  st_->output = std::string();
  return res;
}

ProcessOutput Process::waitExit() {
  std::lock_guard wl(st_->waitMu);
  if (st_->waited) return st_->result;

  // Wait without reaping: while the leader is a zombie its pid (the group id) cannot be reused,
  // so the group kill below cannot hit a stranger.
  siginfo_t info{};
  int wr;
  do {
    wr = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (wr < 0 && errno == EINTR);
  int status = 0;
  bool haveStatus = false;
  {
    std::lock_guard lk(st_->mu);
    ::killpg(pid_, SIGKILL);  // leftovers of the leader
    if (wr == 0) {
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      haveStatus = r == pid_;
    }
    st_->reaped = true;
  }
  st_->exited = true;

  {
    std::unique_lock lk(st_->mu);
    if (!st_->cv.wait_for(lk, kOutputGrace, [&] { return st_->readerDone; })) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(st_->stopWrite, &b, 1);
    }
  }
  if (st_->reader.joinable()) st_->reader.join();

  ProcessOutput res;
  if (haveStatus && WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else {
    res.exitCode = -1;
    res.signal = haveStatus && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  st_->result = res;
  st_->waited = true;
  return res;
}

Result<ProcessOutput> Run(const ContextPtr& ctx, const ProcessOptions& cmd) {
  if (ctx->Done()) return Fail(Err("{}: {}", cmd.program, ctx->Err()));
  auto started = Process::Start(cmd);
  if (!started) return Fail(started.error());
  std::shared_ptr<Process> proc = *started;
  auto killed = std::make_shared<std::atomic<bool>>(false);
  uint64_t reg = ctx->OnDone([proc, killed] {
    killed->store(true);
    proc->Kill();
  });
  ProcessOutput out = proc->WaitTakingOutput();
  ctx->RemoveOnDone(reg);
  if (killed->load()) return Fail(Err("{}: {}", cmd.program, ctx->Err()));
  return out;
}

Result<std::string> LookPath(const std::string& program) {
  int err = 0;
  std::string path = lookPath(program, err);
  if (path.empty()) return Fail(Err("{}: {}", Quote(program), std::strerror(err)));
  if (path.front() != '/') {
    char* abs = ::realpath(path.c_str(), nullptr);
    if (!abs) return Fail(Err("{}: {}", Quote(path), std::strerror(errno)));
    path = abs;
    std::free(abs);
  }
  return path;
}

namespace {

// Inodes of the sockets listening on port, from /proc/net/tcp and tcp6.
std::set<unsigned long> listeningInodes(int port) {
  std::set<unsigned long> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      out.insert(std::strtoul(inode.c_str(), nullptr, 10));
    }
  }
  return out;
}

}  // namespace

PortListener ListenerOf(pid_t root, int port) {
  const std::set<unsigned long> inodes = listeningInodes(port);
  if (inodes.empty()) return PortListener::None;
  if (root <= 0) return PortListener::Foreign;
  // Every process's parent, then the ones below root.
  std::vector<std::pair<pid_t, pid_t>> parents;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      auto close = line.rfind(')');
      char state = 0;
      long ppid = 0;
      if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      parents.emplace_back(static_cast<pid_t>(std::atol(e->d_name)), static_cast<pid_t>(ppid));
    }
    ::closedir(d);
  }
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  for (pid_t pid : tree) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.contains(inode)) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) return PortListener::InTree;
  }
  return PortListener::Foreign;
}

bool IsGroupAlive(pid_t pgid) {
  DIR* d = ::opendir("/proc");
  if (!d) return ::killpg(pgid, 0) == 0;
  bool alive = false;
  while (dirent* e = ::readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(d);
  return alive;
}

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // "pid (comm) state ppid ..."; the comm may hold anything, so count from its closing
  // parenthesis: the start time is the 20th field after it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return ticks;
}

}  // namespace corvantis::base
