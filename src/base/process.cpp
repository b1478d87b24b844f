#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"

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

std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::set<std::string> overridden;
  for (const auto& [k, v] : extra) overridden.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!overridden.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

std::string ExitText(int exitCode, int signal) {
  if (signal == 0) return Sprintf("exit status %d", exitCode);
  std::string name = ::strsignal(signal) ? ::strsignal(signal) : Sprintf("%d", signal);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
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
  ProcessOutput result;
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
      if (mode == OutputMode::Sink) {
        if (sink) sink(chunk);
      } else {
        std::lock_guard lk(mu);
        output.append(chunk);
      }
    }
    std::lock_guard lk(mu);
    readerDone = true;
    cv.notify_all();
  }
};

Process::Process(pid_t pid, std::shared_ptr<State> st) : pid_(pid), st_(std::move(st)) {}

Result<std::shared_ptr<Process>> Process::Start(const ProcessSpec& cmd) {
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
      return Fail(Errorf("exec %q: pipe: %s", cmd.program, std::strerror(e)));
    }
    st->readFd = outPipe[0];
    st->stopRead = stopPipe[0];
    st->stopWrite = stopPipe[1];
  }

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
  // Nothing of ours (sockets, other children's pipes) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore;
  argStore.push_back(cmd.program);
  argStore.insert(argStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(cmd.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool search = cmd.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(outPipe[1]);
  if (rc != 0) return Fail(Errorf("exec %q: %s", cmd.program, std::strerror(rc)));

  if (st->readFd >= 0) {
    st->reader = std::thread([s = st.get()] { s->readLoop(); });
  } else {
    st->readerDone = true;
  }
  return std::shared_ptr<Process>(new Process(pid, std::move(st)));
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
  {
    std::lock_guard lk(st_->mu);
    res.output = st_->output;
  }
  st_->result = res;
  st_->waited = true;
  return res;
}

Result<ProcessOutput> Run(const ContextPtr& ctx, const ProcessSpec& cmd) {
  if (ctx->Done()) return Fail(Errorf("%s: %w", cmd.program, ctx->Err()));
  auto started = Process::Start(cmd);
  if (!started) return Fail(started.error());
  std::shared_ptr<Process> proc = *started;
  auto killed = std::make_shared<std::atomic<bool>>(false);
  uint64_t reg = ctx->OnDone([proc, killed] {
    killed->store(true);
    proc->Kill();
  });
  ProcessOutput out = proc->Wait();
  ctx->RemoveOnDone(reg);
  if (killed->load()) return Fail(Errorf("%s: %w", cmd.program, ctx->Err()));
  return out;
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

}  // namespace corvantis::base
