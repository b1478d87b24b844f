/*
 * Starts, shares and stops agent servers, keyed by directory or by directory plus task scope.
 * Ensure and EnsureTask lead to ensureKeyed, which registers a new server under mu_ and starts it
 * after releasing the lock, while EnsureRoot holds mu_ through the start. Each server started
 * successfully gets a supervising thread, and they share one pool context made from the ctx of the
 * first call that needs it. Close cancels that context, closes the servers and only then joins the
 * threads.
 */
#include "opencode/pool.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"

#include <filesystem>

namespace corvantis::opencode {

using base::Err;
using base::Error;
using base::Fail;
using base::Log;

namespace {

constexpr int kPortCandidates = 100;

}  // namespace

// Tries the port by binding and listening on the first address the host resolves to; an empty host
// means the wildcard address. The socket is closed again before returning, so the answer holds for
// that moment only. A host that does not resolve counts as not free.
bool PortFree(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return false;
  bool free = false;
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd >= 0) {
    // Lets a port whose old connections are still winding down count as free.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    free = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return free;
}

// opts_ is declared before nextPort_ and so is initialised first; nextPort_ reads the stored
// options, not the parameter already moved from.
Pool::Pool(PoolOptions opts) : opts_(std::move(opts)), nextPort_(opts_.BasePort > 0 ? opts_.BasePort : kDefaultPort) {}

Pool::~Pool() { Close(); }

std::shared_ptr<Pool> NewPool(PoolOptions opts) { return std::make_shared<Pool>(std::move(opts)); }

void Pool::freePort(int port) {
  std::lock_guard lk(portMu_);
  portsInUse_.erase(port);
}

base::Result<int> Pool::allocPort() {
  std::lock_guard lk(portMu_);
  const std::string host = opts_.Host.empty() ? std::string(kDefaultHost) : opts_.Host;
  for (int i = 0; i < kPortCandidates; ++i) {
    // nextPort_ only goes up, also across calls: starting from 5000 with 5000 busy, this call
    // returns 5001 and the next one begins at 5002. Marked ports use up candidates too.
    int port = nextPort_++;
    if (portsInUse_.contains(port)) continue;
    bool free = PortFree(host, port);
    // Busy ports stay marked so they are never tried again.
    portsInUse_.insert(port);
    if (free) return port;
  }
  return Fail(ErrNoFreePorts);
}

base::Result<std::shared_ptr<Server>> Pool::newServer(const std::string& dir, const std::string& scope,
                                                      std::vector<std::string> checkouts, bool writable) {
  // A configured password is the dialogue's; every task server has its own.
  std::string password = scope == "dialogue" ? opts_.Password : std::string();
  if (password.empty()) {
    // Set before anyone can see the server, so clients and health checks read a fixed value.
    auto pw = NewServerPassword();
    if (!pw) return Fail(pw.error());
    password = *pw;
  }
  auto port = allocPort();
  if (!port) return Fail(port.error());
  ServerOptions so;
  so.Bin = opts_.Bin;
  so.DBPath = opts_.DBPath;
  so.Host = opts_.Host;
  so.Port = *port;
  so.Password = std::move(password);
  so.Dir = dir;
  so.PollInterval = opts_.PollInterval;
  so.HealthTimeout = opts_.HealthTimeout;
  so.Stdout = opts_.Stdout;
  so.Agents = opts_.Agents;
  so.Pids = opts_.Pids;
  so.WithheldEnv = opts_.WithheldEnv;
  so.Sandbox = opts_.Sandbox;
  so.Scope = scope;
  so.Checkouts = std::move(checkouts);
  so.CheckoutsWritable = writable;
  // Scope names the folder: with DataRoot "/d", the writing server of task 7 uses "/d/task-7-dev".
  if (!opts_.DataRoot.empty()) so.DataDir = (std::filesystem::path(opts_.DataRoot) / scope).string();
  // The callback holds a plain pointer to the pool, so it must not run after the pool is
  // destroyed.
  so.NewPort = [this] { return allocPort(); };
  return std::make_shared<Server>(std::move(so));
}

// Start runs on the caller's thread and its error is returned; only a server that started gets a
// thread for Run.
Error Pool::startMonitored(const base::ContextPtr& pctx, const std::shared_ptr<Server>& srv) {
  if (Error err = srv->Start(pctx)) {
    // A process we give up on must not linger until shutdown.
    srv->Close();
    return err;
  }
  std::lock_guard lk(threadsMu_);
  // The thread holds its own references to the server and context, so both outlive their removal
  // from the pool. An exception leaving the thread function would end the whole program, hence the
  // catch.
  supervisors_.emplace_back([srv, pctx] {
    try {
      srv->Run(pctx);
    } catch (...) {
      // The server goes unwatched from here on, but the program lives; Close still stops it.
      Log("opencode: supervision of serve in {} failed: {}", srv->Options().Dir, base::CaughtText());
    }
  });
  return {};
}

bool Pool::isRoot(const std::string& dir, const std::shared_ptr<Server>& srv) const {
  return root_ && dir == opts_.RootDir;
}

Error Pool::EnsureRoot(const base::ContextPtr& ctx) {
  std::lock_guard lk(mu_);
  if (closed_) return ErrServerClosed;
  if (root_) return {};
  auto srv = newServer(opts_.RootDir);
  if (!srv) return srv.error();
  // Made once, whether here or in ensureKeyed. The ctx of a later call does not replace it.
  if (!ctx_) std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  if (Error err = startMonitored(ctx_, *srv)) return Err("opencode serve (root): {}", err);
  // Set only after a successful start, so a failed one leaves root_ empty and the next call tries
  // again.
  root_ = *srv;
  servers_[opts_.RootDir] = root_;
  Log("opencode: root serve up at {} (dir {})", root_->Addr(), opts_.RootDir);
  return {};
}

base::Result<std::shared_ptr<Server>> Pool::Ensure(const base::ContextPtr& ctx, const std::string& dir) {
  std::shared_ptr<Server> srv;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrServerClosed);
    // The directory as given (the root's key); the same written differently ("/w/", "/w/.")
    // is found cleaned below.
    if (auto it = servers_.find(dir); it != servers_.end()) srv = it->second;
  }
  if (srv) {
    // Waits without holding mu_, so one restarting server does not block calls for others.
    if (Error err = srv->AwaitRestart(ctx)) return Fail(Err("opencode serve ({}): {}", base::CleanPath(dir), err));
    return srv;
  }
  const std::string cleaned = base::CleanPath(dir);
  return ensureKeyed(ctx, cleaned, cleaned, "dialogue", {}, false);
}

base::Result<std::shared_ptr<Server>> Pool::EnsureTask(const base::ContextPtr& ctx, const std::string& dir,
                                                       int64_t taskID, const std::vector<std::string>& checkouts,
                                                       CheckoutAccess access) {
  const std::string cleaned = base::CleanPath(dir);
  const bool writable = access == CheckoutAccess::Write;
  // Task 7 in "/w/a" with Write access gets the scope "task-7-dev" and the key "/w/a#task-7-dev";
  // other access ends in "-review". The two therefore never share a server.
  const std::string scope = base::Format("task-{}-{}", taskID, writable ? "dev" : "review");
  return ensureKeyed(ctx, cleaned + "#" + scope, cleaned, scope, checkouts, writable);
}

base::Result<std::shared_ptr<Server>> Pool::ensureKeyed(const base::ContextPtr& ctx, const std::string& key,
                                                        const std::string& cleaned, const std::string& scope,
                                                        const std::vector<std::string>& checkouts, bool writable) {
  std::shared_ptr<Server> srv;
  base::ContextPtr pctx;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrServerClosed);
    if (auto it = servers_.find(key); it != servers_.end()) srv = it->second;
  }
  if (srv) {
    if (Error err = srv->AwaitRestart(ctx)) return Fail(Err("opencode serve ({}): {}", cleaned, err));
    return srv;
  }
  {
    std::lock_guard lk(mu_);
    // The lock was released since the first look, so both the closed flag and the key are checked
    // again.
    if (closed_) return Fail(ErrServerClosed);
    // Registered meanwhile by another caller: that one starts it.
    if (auto it = servers_.find(key); it != servers_.end()) return it->second;
    auto made = newServer(cleaned, scope, checkouts, writable);
    if (!made) return Fail(made.error());
    srv = *made;
    // Registered before it is started, so a second caller finds this server instead of starting
    // another for the same key.
    servers_[key] = srv;
    if (!ctx_) std::tie(ctx_, cancel_) = base::WithCancel(ctx);
    // Copied under the lock, because the start below runs without it.
    pctx = ctx_;
  }
  if (Error err = startMonitored(pctx, srv)) {
    {
      std::lock_guard lk(mu_);
      // While the start ran, the entry may have been removed or replaced; only this very server is
      // taken out.
      if (auto it = servers_.find(key); it != servers_.end() && it->second == srv) servers_.erase(it);
    }
    freePort(srv->Port());
    return Fail(Err("opencode serve ({}): {}", cleaned, err));
  }
  Log("opencode: serve up at {} (dir {}{})", srv->Addr(), cleaned, scope == "dialogue" ? "" : ", " + scope);
  return srv;
}

void Pool::EndTask(int64_t taskID, std::optional<CheckoutAccess> access) {
  std::vector<std::shared_ptr<Server>> removed;
  // The leading "#" keeps a plain directory such as "/w/task-7-dev" from matching. Only the end of
  // the key is compared, so the task's servers in every directory are found.
  const std::string dev = base::Format("#task-{}-dev", taskID), review = base::Format("#task-{}-review", taskID);
  {
    std::lock_guard lk(mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      const bool isDev = it->first.ends_with(dev), isReview = it->first.ends_with(review);
      const bool match = access ? (*access == CheckoutAccess::Write ? isDev : isReview) : (isDev || isReview);
      if (!match) {
        ++it;
        continue;
      }
      // Collected here and closed after the lock is released, so that stopping them does not hold
      // up other callers.
      removed.push_back(it->second);
      it = servers_.erase(it);
    }
  }
  for (const auto& srv : removed) {
    Log("opencode: closing serve {} ({})", srv->Addr(), srv->Options().Scope);
    srv->Close();
    freePort(srv->Port());
  }
}

std::vector<ServerInfo> Pool::Servers() {
  std::vector<std::shared_ptr<Server>> all;
  {
    std::lock_guard lk(mu_);
    if (root_) all.push_back(root_);
    for (const auto& [key, srv] : servers_) {
      // The root server is in the map as well and was already added in front.
      if (srv != root_) all.push_back(srv);
    }
  }
  std::vector<ServerInfo> out;
  for (const auto& srv : all) out.push_back({srv->Options().Scope, srv->Addr(), srv->Confinement()});
  return out;
}

void Pool::RegisterExternal(const std::string& dir, const std::string& addr) {
  ServerOptions so;
  so.Host = opts_.Host;
  so.URL = addr;
  so.PollInterval = opts_.PollInterval;
  auto srv = std::make_shared<Server>(std::move(so));
  const std::string cleaned = base::CleanPath(dir);
  std::lock_guard lk(mu_);
  servers_[cleaned] = srv;
  // With root_ set, EnsureRoot returns at once and starts nothing.
  if (cleaned == opts_.RootDir) root_ = srv;
}

std::shared_ptr<Server> Pool::ServerFor(const std::string& dir) {
  std::lock_guard lk(mu_);
  auto it = servers_.find(base::CleanPath(dir));
  return it == servers_.end() ? nullptr : it->second;
}

std::shared_ptr<Server> Pool::Root() {
  std::lock_guard lk(mu_);
  return root_;
}

void Pool::Close() {
  std::vector<std::shared_ptr<Server>> removed;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the clearing, so later Ensure calls get ErrServerClosed instead
    // of filling the map again.
    closed_ = true;
    for (auto& [dir, srv] : servers_) removed.push_back(srv);
    servers_.clear();
    root_.reset();
    if (cancel_) {
      cancel_();
      // Close runs again from the destructor; with this cleared and the map empty, the second call
      // has nothing left to do.
      cancel_ = nullptr;
    }
  }
  for (const auto& srv : removed) {
    srv->Close();
    freePort(srv->Port());
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threadsMu_);
    // Taken out under the lock and joined outside it.
    threads.swap(supervisors_);
  }
  // Waits for each Run to return, so it comes after the cancel and the closing of the servers. A
  // supervisor thread must not call Close, since it would join itself.
  for (auto& t : threads) t.join();
}

}  // namespace corvantis::opencode
