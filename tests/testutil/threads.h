#pragma once
// The threads of this process, for tests that check a thread was started or has ended.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

namespace corvantis::testutil {

// The ids of this process's threads right now.
inline std::set<pid_t> ThreadIDs() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  return out;
}

// The threads started since before was taken (and still running).
inline std::set<pid_t> ThreadsSince(const std::set<pid_t>& before) {
  std::set<pid_t> out;
  for (pid_t t : ThreadIDs())
    if (!before.contains(t)) out.insert(t);
  return out;
}

// Whether none of the threads is still running.
inline bool ThreadsEnded(const std::set<pid_t>& threads) {
  std::error_code ec;
  for (pid_t t : threads)
    if (std::filesystem::exists("/proc/self/task/" + std::to_string(t), ec)) return false;
  return true;
}

// Whether the thread tid of this process is blocked (asleep) right now.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(f), {});
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace corvantis::testutil
