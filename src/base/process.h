#pragma once
// Child processes in their own process group: started with a working directory and extra
// environment (secrets travel there, never in the argument list), stdin from /dev/null, and
// stdout+stderr merged in the order written. Killing a process kills its whole group.
#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvantis::base {

enum class OutputMode {
  Capture,  // collected into Process::Output() / ProcessOutput::output
  Stderr,   // passed straight to our standard error
  Sink,     // handed to ProcessOptions::sink chunk by chunk (on a reader thread)
};

// The variable's value in our environment; empty when it is not set.
inline std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct ProcessOptions {
  std::string program{};          // looked up in PATH when it has no slash
  std::vector<std::string> args{};  // arguments after the program name
  std::string dir{};              // working directory; empty keeps ours
  // Added to the inherited environment; a name already present is overridden.
  std::vector<std::pair<std::string, std::string>> env{};
  // Names left out of the inherited environment (env above still sets them).
  std::vector<std::string> unsetEnv{};
  // False: the child gets env alone, nothing of ours.
  bool inheritEnv = true;
  OutputMode output = OutputMode::Capture;
  std::function<void(std::string_view)> sink{};  // for OutputMode::Sink
  // The child dies with this program, however it ends (SIGKILL and crashes included): a small
  // watcher leads the group and stops it once our end of a pipe closes. See Process::Start.
  bool endWithUs = false;
  // When set, the child finds this text at /dev/fd/3: a sealed in-memory file that every process
  // of it can open again from the start. Secrets go here, not into the environment or argv.
  std::string fd3Content{};
  // With endWithUs: a Landlock ruleset (base/sandbox.h) the program is confined by, applied
  // after the fork and before the exec; -1 for none. A ruleset that cannot be applied fails
  // the start. The descriptor stays the caller's.
  int landlockRuleset = -1;
  // With landlockRuleset: the capabilities are kept for the program, which drops them itself
  // (bubblewrap run by root needs them to build its namespaces). Otherwise they are all dropped.
  bool keepCapabilities = false;
};

struct ProcessOutput {
  int exitCode = 0;  // -1 when ended by a signal
  int signal = 0;    // the terminating signal, 0 when it exited normally
  std::string output{};
};

// "exit status N" or "signal: killed" style text of how a process ended.
std::string ExitText(int exitCode, int signal);

class Process {
 public:
  // Starts the child as the leader of a new process group.
  [[nodiscard]] static Result<std::shared_ptr<Process>> Start(const ProcessOptions& cmd);

  ~Process();  // kills the group and waits when nobody did
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }  // also the process group id
  // The program that was asked for: Pid() itself, or the watcher's child with endWithUs.
  pid_t ProgramPid() const { return programPid_; }

  // SIGKILL to the whole group. Safe from any thread, any number of times, before or after Wait.
  void Kill();

  // Blocks until the leader has exited and the output has ended. Anything the leader left
  // running in its group is killed then, so a finished process leaves nothing behind.
  // Callable from several threads; all get the same result.
  ProcessOutput Wait();

  // True once Wait has seen the leader exit.
  bool Exited() const;

  // Output captured so far (OutputMode::Capture).
  std::string Output() const;

  // Wait for the one owner of the process: the captured output moves into the result instead
  // of being copied (it can be the size of a large diff); Output() and any later Wait see it
  // empty.
  ProcessOutput WaitTakingOutput();

 private:
  struct State;
  explicit Process(pid_t pid, pid_t programPid, std::shared_ptr<State> st);
  // Waits as Wait does; the result has no output.
  ProcessOutput waitExit();
  pid_t pid_;
  pid_t programPid_;
  std::shared_ptr<State> st_;
};

// Runs the process to completion bound to ctx: when ctx ends the group is killed and the error wraps
// ctx->Err(). A non-zero exit is not an error; the result carries the code and the output.
[[nodiscard]] Result<ProcessOutput> Run(const ContextPtr& ctx, const ProcessOptions& cmd);

// The absolute path execvp would run for program (a name with a slash is taken as it is), or
// an error when PATH holds no such executable.
[[nodiscard]] Result<std::string> LookPath(const std::string& program);

// Who holds the TCP sockets listening on port (IPv4 or IPv6, this network namespace): root or a
// process descended from it (any one of them is enough), someone else, or nobody.
enum class PortListener { None, InTree, Foreign };
PortListener ListenerOf(pid_t root, int port);

// Whether any live (non-zombie) process is in process group pgid.
bool IsGroupAlive(pid_t pgid);

// When the process started, in clock ticks after boot (field 22 of /proc/<pid>/stat); together
// with the pid it names one process for good. Empty when there is no such (live or zombie) process.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

}  // namespace corvantis::base
