#pragma once
// A record, kept in a file, of the process groups this program started, so that a run started
// after a crash or a SIGKILL can stop what the ended run left behind. Each entry names a process
// by its pid and start time (a pid alone may since belong to somebody else) and its group.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvantis::base {

class PidFile {
 public:
  explicit PidFile(std::string path);
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  const std::string& Path() const { return path_; }

  struct Leftover {
    pid_t pid = 0;
    pid_t pgid = 0;
  };
  // Stops the groups recorded by an earlier run: SIGTERM, and SIGKILL to whatever still runs
  // after grace. An entry counts only while its pid still has the recorded start time. When the
  // recorded owner is still running (another instance on the same files), nothing is touched
  // and this object records nothing from then on. Returns the entries that were signalled.
  [[nodiscard]] Result<std::vector<Leftover>> StopLeftovers(std::chrono::milliseconds grace);

  // Records pid, a member of group pgid, with its start time. Remove forgets the whole group.
  [[nodiscard]] Error Add(pid_t pid, pid_t pgid);
  [[nodiscard]] Error Remove(pid_t pgid);

 private:
  struct entry {
    pid_t pid;
    unsigned long long start;
    pid_t pgid;
  };
  [[nodiscard]] Error writeLocked();

  const std::string path_;
  std::mutex mu_;
  std::vector<entry> entries_;
  bool disabled_ = false;
};

// Whether pid is a live (not zombie) process that started at the given time.
bool SameProcessAlive(pid_t pid, unsigned long long start);

}  // namespace corvantis::base
