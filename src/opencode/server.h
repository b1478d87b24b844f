#pragma once
// One agent server: a supervised `<Bin> serve --hostname H --port P` child process in its own
// process group, or an already running outside server known only by its address.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/pidfile.h"
#include "base/process.h"
#include "opencode/confine.h"
#include "opencode/server_sandbox.h"

namespace corvantis::opencode {

inline constexpr std::string_view kMinServerVersion = "1.18.18";
// The server reads its Basic auth password from this variable.
inline constexpr std::string_view kPasswordEnv = "OPENCODE_SERVER_PASSWORD";
inline const base::Error ErrServerClosed = base::Error::New("opencode serve: server closed");
// Wrapped by the health-wait failure, whose text names the address and the required version.
inline const base::Error ErrNotHealthy = base::Error::New("opencode serve: not healthy");
// Wrapped when the server's port answers from a process that is not ours.
inline const base::Error ErrPortHeld = base::Error::New("opencode serve: port held by another process");

// Where a server listens unless told otherwise.
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 4096;

// Whether a TCP listener can be opened on host:port right now.
bool PortFree(const std::string& host, int port);

// A random password for a server we start (hex of 24 random bytes). Kept in memory only.
[[nodiscard]] base::Result<std::string> NewServerPassword();

// How a Server runs; read only at construction. Empty texts, a zero port and durations of zero
// or less also mean the default, so that a configuration leaving a value out keeps it.
struct ServerOptions {
  std::string Bin = "opencode";
  std::string DBPath;  // carried for the owner; the command line does not use it
  std::string Host{kDefaultHost};
  int Port = kDefaultPort;
  // Basic auth for health checks and clients, given to the process via env; empty: Start makes one.
  std::string Password;
  std::string Dir;         // working directory; empty means "."
  std::string ConfigPath;  // only reported in the start log line; empty: the user's opencode.jsonc
  std::string URL;         // an outside server: only health-checked, never started
  std::chrono::milliseconds PollInterval = std::chrono::seconds(5);    // supervision (health after a start: at most this apart)
  std::chrono::milliseconds HealthTimeout = std::chrono::seconds(60);  // longest wait for health after a start
  // Receives the process's stdout and stderr; empty means our standard error.
  std::function<void(std::string_view)> Stdout;
  // Agents the server must list for Dir before it counts as up, after every start and restart;
  // empty: not checked.
  std::vector<std::string> Agents;
  // Records each process while it runs, so that a later run can stop what a killed one left.
  std::shared_ptr<base::PidFile> Pids;
  // Variables of our environment the process must not inherit (our secrets), beside
  // kWithheldAlways; its own password reaches it all the same.
  std::vector<std::string> WithheldEnv;
  SandboxOptions Sandbox;
  // What the server is for, in logs and /status ("dialogue", "task-3-dev").
  std::string Scope;
  // The checkouts its agents see (nothing else of Dir but its agent definitions and the files
  // beside them), writable or read-only.
  std::vector<std::string> Checkouts;
  bool CheckoutsWritable = false;
  // Its own agent-server folders (data, cache, state) live here, so that no server reads
  // another's sessions; empty: the user's own.
  std::string DataDir;
  // A fresh port when the current one is held by someone else at a restart; empty: none.
  std::function<base::Result<int>()> NewPort;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the process bound to ctx (its end kills the process group) and waits for health.
  // An outside server is only waited for.
  [[nodiscard]] base::Error Start(const base::ContextPtr& ctx);

  // Supervision: every PollInterval restarts an exited process, or logs an unhealthy outside
  // server. Returns once the server is closed or ctx ends (closing the server then).
  void Run(const base::ContextPtr& ctx);

  // Kills the process group and waits up to 5 s for it to go. Later calls do nothing.
  void Close();

  // A run's hold on the server: while any is held, the process is not replaced for new
  // checkouts (that would cut the run). Released when it goes.
  class Use {
   public:
    Use() = default;
    explicit Use(Server* srv) : srv_(srv) {}
    Use(Use&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)) {}
    Use& operator=(Use&& o) noexcept;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { release(); }

   private:
    void release();
    Server* srv_ = nullptr;
  };

  // Before an agent run, held for the run: a confined process whose agents cannot write a
  // checkout made in Dir since it started is replaced by one that can, once no other run holds
  // the server; every run waits for that (and for any restart) meanwhile.
  [[nodiscard]] base::Result<Use> CoverCheckouts(const base::ContextPtr& ctx);

  // Returns once a restarted process is up again (or at once when none is restarting); fails
  // when ctx ends first.
  [[nodiscard]] base::Error AwaitRestart(const base::ContextPtr& ctx);

  // The options with the defaults filled in (Password stays as given: see Password()).
  const ServerOptions& Options() const { return opts_; }
  // The Basic auth password: the given one, or the one Start made.
  std::string Password() const;

  // URL when set, otherwise "http://Host:Port" (the port may change at a restart).
  std::string Addr() const;
  int Port() const { return port_.load(); }
  // What confines the current process, in words ("" before a start).
  std::string Confinement() const;

  // Health of addr: GET /api/health answers 200 within 3 s, to our password when there is one
  // (401 or 403 mean the port is someone else's).
  static bool CheckHealth(const base::ContextPtr& ctx, const std::string& addr, const std::string& password);

 private:
  struct ExitSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
    void Raise();
    bool Raised();
    bool WaitFor(std::chrono::milliseconds d);
  };

  std::string baseAddr() const;
  [[nodiscard]] base::Error spawnLocked(const base::ContextPtr& ctx);
  [[nodiscard]] base::Error waitHealthy(const base::ContextPtr& ctx, const std::string& addr);
  [[nodiscard]] base::Error waitFolderLoaded(const base::ContextPtr& ctx, const std::string& addr);
  // ctx that also ends when the server is closed.
  std::pair<base::ContextPtr, std::function<void()>> untilClosed(const base::ContextPtr& ctx);
  // Health, then whether the port's listener is ours; the error says why the start does not count.
  [[nodiscard]] base::Error waitOurs(const base::ContextPtr& ctx);
  // The current process gives way to one on a fresh port (NewPort).
  [[nodiscard]] base::Error respawnElsewhereLocked(const base::ContextPtr& ctx);
  void dropTempLocked();

  // Waits for health and the folder's agents after a restart, then lets clients in again.
  void checkRestarted(const base::ContextPtr& ctx);

  ServerOptions opts_;
  mutable std::mutex mu_;
  std::string password_;  // guarded by mu_
  std::condition_variable restartCv_;  // a restart ended, a run let go of the server, or a caller's ctx ended
  bool restarting_ = false;
  int users_ = 0;  // runs holding the server (Use); guarded by mu_
  std::shared_ptr<base::Process> proc_;
  std::atomic<int> port_;
  std::string confinement_;  // guarded by mu_
  struct OutputTail;
  std::shared_ptr<OutputTail> tail_;  // the current process's last output lines
  std::string tempDir_;  // the current process's private temporary folder; guarded by mu_
  // What the current process's agents may write in Dir; empty when it is not confined. Guarded by mu_.
  std::optional<std::vector<GrantedFolder>> granted_;
  base::ContextPtr startCtx_;  // what Start bound the processes to; guarded by mu_
  std::shared_ptr<ExitSignal> exit_;
  bool closed_ = false;
  std::shared_ptr<base::Context> closeCtx_;
  base::CancelFunc closeCancel_;
};

}  // namespace corvantis::opencode
