#pragma once
// The set of agent servers: the root server in the worktree root, one per further directory
// on the next free local port, each supervised; all stopped together on Close.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "opencode/scope.h"
#include "opencode/server.h"

namespace corvantis::opencode {

inline const base::Error ErrNoFreePorts = base::Error::New("opencode: нет свободных портов в диапазоне");

struct PoolOptions {
  std::string Bin;       // program of every server; default "opencode"
  std::string DBPath;    // copied into every server
  std::string Host{kDefaultHost};  // empty: the default
  std::string Password;  // empty: each started server gets a random one
  int BasePort = kDefaultPort;     // first port tried; 0 or less: the default
  std::string RootDir;   // the worktree root, where the root server runs
  // Passed to every server; zero keeps the server's default.
  std::chrono::milliseconds PollInterval{0};
  std::chrono::milliseconds HealthTimeout{0};
  std::function<void(std::string_view)> Stdout;  // server output; empty means our stderr
  std::vector<std::string> Agents;               // see Server::Agents
  std::shared_ptr<base::PidFile> Pids;           // see Server::Pids
  std::vector<std::string> WithheldEnv;          // see Server::WithheldEnv
  SandboxOptions Sandbox;                        // see Server::Sandbox
  // Each server's own agent-server folders go in a folder of its scope here; empty: every
  // server uses the user's own.
  std::string DataRoot;
};

// A running server, as "/status" tells it.
struct ServerInfo {
  std::string Scope;
  std::string Addr;
  std::string Confinement;
};

class Pool {
 public:
  explicit Pool(PoolOptions opts);
  ~Pool();  // closes
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts the root server once (holding the pool for the whole start).
  [[nodiscard]] base::Error EnsureRoot(const base::ContextPtr& ctx);
  // The server registered for dir, or a new one started there. A caller asking while another
  // is still starting that directory gets the server at once, before it is healthy; one asking
  // while a crashed server is restarted waits until it is up again.
  [[nodiscard]] base::Result<std::shared_ptr<Server>> Ensure(const base::ContextPtr& ctx, const std::string& dir);
  // The server of a task's runs in dir: one per task and access, seeing of dir's checkouts only
  // the task's (writable for CheckoutAccess::Write), with its own password and data folder.
  [[nodiscard]] base::Result<std::shared_ptr<Server>> EnsureTask(const base::ContextPtr& ctx, const std::string& dir,
                                                                 int64_t taskID, const std::vector<std::string>& checkouts,
                                                                 CheckoutAccess access);
  // Stops the task's servers of that access, or all of them.
  void EndTask(int64_t taskID, std::optional<CheckoutAccess> access);
  // The servers registered now, the dialogue's first.
  std::vector<ServerInfo> Servers();
  // Registers an outside server for dir; nothing is started. Kept for the configured outside
  // server (opencode.serve.url), which is carried but not wired yet.
  void RegisterExternal(const std::string& dir, const std::string& addr);
  // The server registered for dir, or nullptr.
  std::shared_ptr<Server> ServerFor(const std::string& dir);
  std::shared_ptr<Server> Root();
  // Closes every server and ends the pool's context; processes still running are killed.
  void Close();

  const PoolOptions& Options() const { return opts_; }

 private:
  [[nodiscard]] base::Result<int> allocPort();  // takes portMu_
  void freePort(int port);                      // takes portMu_
  // What a server of scope in dir is, with its checkouts; pool lock held.
  [[nodiscard]] base::Result<std::shared_ptr<Server>> newServer(const std::string& dir, const std::string& scope = "dialogue",
                                                                std::vector<std::string> checkouts = {},
                                                                bool writable = false);
  [[nodiscard]] base::Result<std::shared_ptr<Server>> ensureKeyed(const base::ContextPtr& ctx, const std::string& key,
                                                                  const std::string& cleaned, const std::string& scope,
                                                                  const std::vector<std::string>& checkouts, bool writable);
  [[nodiscard]] base::Error startMonitored(const base::ContextPtr& ctx, const std::shared_ptr<Server>& srv);
  bool isRoot(const std::string& dir, const std::shared_ptr<Server>& srv) const;

  const PoolOptions opts_;
  std::mutex mu_;
  std::shared_ptr<Server> root_;
  std::map<std::string, std::shared_ptr<Server>> servers_;
  std::mutex portMu_;  // taken last: a server asks for a fresh port under its own lock
  std::set<int> portsInUse_;
  int nextPort_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  bool closed_ = false;

  std::mutex threadsMu_;
  std::vector<std::thread> supervisors_;
};

std::shared_ptr<Pool> NewPool(PoolOptions opts);

}  // namespace corvantis::opencode
