#include "base/pidfile.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"

namespace corvantis::base {

namespace {

// The state letter of a process ('Z' for a zombie), 0 when there is none.
char stateOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

}  // namespace

bool SameProcessAlive(pid_t pid, unsigned long long start) {
  auto st = ProcessStartTime(pid);
  if (!st || *st != start) return false;
  char state = stateOf(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

PidFile::PidFile(std::string path) : path_(std::move(path)) {}

Result<std::vector<PidFile::Leftover>> PidFile::StopLeftovers(std::chrono::milliseconds grace) {
  std::lock_guard lk(mu_);
  std::ifstream in(path_);
  if (!in) return std::vector<Leftover>{};
  std::vector<entry> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (line.starts_with("owner ")) {
      std::string word;
      long long pid = 0;
      unsigned long long start = 0;
      if (fields >> word >> pid >> start && pid != ::getpid() && SameProcessAlive(static_cast<pid_t>(pid), start)) {
        disabled_ = true;
        return Fail(Err("{} belongs to the running process {}: its agent servers are left alone", path_, pid));
      }
      continue;
    }
    long long pid = 0, pgid = 0;
    unsigned long long start = 0;
    if (fields >> pid >> start >> pgid && pid > 1 && pgid > 1)
      found.push_back({static_cast<pid_t>(pid), start, static_cast<pid_t>(pgid)});
  }

  std::vector<entry> live;
  for (const auto& e : found) {
    if (!SameProcessAlive(e.pid, e.start)) continue;
    // A line naming a group its process is not in would aim our signals at somebody else's.
    if (::getpgid(e.pid) != e.pgid) continue;
    ::killpg(e.pgid, SIGTERM);
    ::killpg(e.pgid, SIGCONT);  // a stopped member takes its SIGTERM now
    live.push_back(e);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool any = false;
    for (const auto& e : live) any = any || SameProcessAlive(e.pid, e.start);
    if (!any || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<Leftover> out;
  for (const auto& e : live) {
    // Checked again: the group id is only ours while a recorded member still runs.
    if (SameProcessAlive(e.pid, e.start) && ::getpgid(e.pid) == e.pgid) ::killpg(e.pgid, SIGKILL);
    out.push_back({e.pid, e.pgid});
  }
  entries_.clear();
  if (Error err = writeLocked()) return Fail(err);
  return out;
}

Error PidFile::Add(pid_t pid, pid_t pgid) {
  std::lock_guard lk(mu_);
  if (disabled_) return {};
  auto start = ProcessStartTime(pid);
  if (!start) return {};  // already gone: nothing to stop later
  entries_.push_back({pid, *start, pgid});
  return writeLocked();
}

Error PidFile::Remove(pid_t pgid) {
  std::lock_guard lk(mu_);
  if (disabled_) return {};
  auto n = std::erase_if(entries_, [&](const entry& e) { return e.pgid == pgid; });
  if (n == 0) return {};
  return writeLocked();
}

Error PidFile::writeLocked() {
  if (entries_.empty()) {
    if (std::remove(path_.c_str()) != 0 && errno != ENOENT)
      return Err("remove {}: {}", path_, std::string(std::strerror(errno)));
    return {};
  }
  std::string text;
  if (auto self = ProcessStartTime(::getpid())) text += Format("owner {} {}\n", ::getpid(), *self);
  for (const auto& e : entries_) text += Format("{} {} {}\n", e.pid, e.start, e.pgid);
  // Written whole and renamed into place, so a reader never sees half a file; only its owner
  // reads it, and a link put in its place is replaced, never followed.
  return WriteOwnerOnly(path_, text);
}

}  // namespace corvantis::base
