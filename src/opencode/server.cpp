#include "opencode/server.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <thread>

#include "base/defer.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sandbox.h"
#include "base/text.h"


namespace corvantis::opencode {

using base::Err;
using base::Error;
using base::Log;
using namespace std::chrono_literals;

namespace {

// The server reads its model list on first use, which the first prompt would otherwise wait
// for; asked once, in the background, as soon as the server is up. Ends when the server closes.
// root and port: the server's process and port, checked again right before the password goes
// out (the thread may start late, after the server is gone and someone else took its port).
void warmModels(std::string addr, std::string password, std::string dir, base::ContextPtr closed, pid_t root,
                int port) {
  std::thread([addr = std::move(addr), password = std::move(password), dir = std::move(dir),
               closed = std::move(closed), root, port] {
    if (root > 0 && base::ListenerOf(root, port) != base::PortListener::InTree) return;
    const base::HttpClient client(std::chrono::milliseconds(30000));
    base::HttpRequest req{.url = addr + "/api/model"};
    if (!dir.empty()) req.headers.emplace_back("x-opencode-directory", dir);
    if (!password.empty()) req.basicAuth = base::BasicAuth{"opencode", password};
    (void)client.Do(closed, req);
  }).detach();
}

constexpr auto kCloseWait = 5s;
constexpr auto kHealthLimit = 3s;
constexpr auto kHealthRequestLimit = 2s;
constexpr std::chrono::milliseconds kHealthStep = 250ms;

// "GIT_TOKEN, TG_TOKEN": the withheld names that our environment actually holds.
std::string withheldPresent(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (std::getenv(n.c_str()) == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

base::Result<std::string> NewServerPassword() {
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) return base::Fail(Error::New("opencode: no random bytes for the server password"));
  return base::Hex(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

void Server::ExitSignal::Raise() {
  std::lock_guard lk(mu);
  raised = true;
  cv.notify_all();
}

bool Server::ExitSignal::Raised() {
  std::lock_guard lk(mu);
  return raised;
}

bool Server::ExitSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, d, [&] { return raised; });
}

// The last lines a process wrote, for the reason of a failed start, and the way its output
// reaches our log (never the terminal: a server must not write there).
struct Server::OutputTail {
  std::mutex mu;
  std::string partial;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink;  // set: handed every chunk instead of the log
  std::string prefix;

  void take(std::string_view chunk) {
    if (sink) sink(chunk);
    std::lock_guard lk(mu);
    partial.append(chunk);
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      if (!sink && !line.empty()) Log("{}{}", prefix, line);
      lines.push_back(std::move(line));
      if (lines.size() > 8) lines.erase(lines.begin());
    }
  }
  std::string last() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) {
      if (!l.empty()) out += (out.empty() ? "" : " | ") + l;
    }
    if (!partial.empty()) out += (out.empty() ? "" : " | ") + partial;
    return out;
  }
};

Server::Server(ServerOptions opts) : opts_(std::move(opts)), password_(opts_.Password) {
  // Zero values (from a configuration that leaves them out) keep the defaults.
  const ServerOptions defaults;
  if (opts_.Bin.empty()) opts_.Bin = defaults.Bin;
  if (opts_.Host.empty()) opts_.Host = defaults.Host;
  if (opts_.Port == 0) opts_.Port = defaults.Port;
  if (opts_.ConfigPath.empty()) {
    std::string home = base::Getenv("HOME");
    if (home.empty()) home.assign(1, '.');
    opts_.ConfigPath = (std::filesystem::path(home) / ".config" / "opencode" / "opencode.jsonc").string();
  }
  if (opts_.PollInterval.count() <= 0) opts_.PollInterval = defaults.PollInterval;
  if (opts_.HealthTimeout.count() <= 0) opts_.HealthTimeout = defaults.HealthTimeout;
  port_ = opts_.Port;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  closeCtx_ = ctx;
  closeCancel_ = cancel;
}

Server::~Server() { Close(); }

std::string Server::Password() const {
  std::lock_guard lk(mu_);
  return password_;
}

std::string Server::baseAddr() const {
  return base::Format("http://{}:{}", opts_.Host, port_.load());
}

std::string Server::Confinement() const {
  std::lock_guard lk(mu_);
  return confinement_;
}

std::string Server::Addr() const { return opts_.URL.empty() ? baseAddr() : opts_.URL; }

bool Server::CheckHealth(const base::ContextPtr& ctx, const std::string& addr, const std::string& password) {
  static const base::HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kHealthRequestLimit));
  auto [hctx, cancel] = base::WithTimeout(ctx, kHealthLimit);
  base::HttpRequest req{.url = addr + "/api/health"};
  if (!password.empty()) req.basicAuth = base::BasicAuth{"opencode", password};
  auto resp = client.Do(hctx, req);
  cancel();
  return resp && resp->status == 200;
}

std::pair<base::ContextPtr, std::function<void()>> Server::untilClosed(const base::ContextPtr& ctx) {
  auto [c, cancel] = base::WithCancel(ctx);
  uint64_t reg = closeCtx_->OnDone(cancel);
  return {c, [closeCtx = closeCtx_, reg, cancel = cancel] {
            closeCtx->RemoveOnDone(reg);
            cancel();
          }};
}

void Server::dropTempLocked() {
  if (tempDir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(tempDir_, ec);  // never follows links
  tempDir_.clear();
}

Error Server::spawnLocked(const base::ContextPtr& ctx) {
  proc_.reset();
  exit_.reset();
  granted_.reset();
  confinement_.clear();
  dropTempLocked();
  base::ProcessOptions launch{.program = opts_.Bin,
                         .args = {"serve", "--hostname", opts_.Host, "--port", std::to_string(port_.load())},
                         .dir = opts_.Dir.empty() ? "." : opts_.Dir};
  // The server runs shell commands for whoever reaches its port: it always gets a password,
  // through the environment so it never shows in a process list.
  launch.env = {{std::string(kPasswordEnv), password_}};
  launch.unsetEnv = WithheldNames(opts_.WithheldEnv);
  ServerConfinement confined;
  if (Error err = ConfineServer(ServerSandboxSetup{opts_.Sandbox, opts_.Bin, opts_.Dir, opts_.DataDir, opts_.Scope,
                                                  opts_.Checkouts, opts_.CheckoutsWritable, opts_.WithheldEnv,
                                                  port_.load()},
                                launch, confined)) {
    return err;
  }
  struct RulesetCloser {
    int fd;
    ~RulesetCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closeRuleset{confined.Ruleset};
  launch.landlockRuleset = confined.Ruleset;
  confinement_ = std::move(confined.How);
  granted_ = std::move(confined.Granted);
  tempDir_ = std::move(confined.TempDir);
  auto tail = std::make_shared<OutputTail>();
  tail->sink = opts_.Stdout;
  tail->prefix = "opencode serve" + (opts_.Scope.empty() ? std::string() : " (" + opts_.Scope + ")") + ": ";
  tail_ = tail;
  launch.output = base::OutputMode::Sink;
  launch.sink = [tail](std::string_view chunk) { tail->take(chunk); };
  // However this program ends, even by SIGKILL, its agent servers end with it.
  launch.endWithUs = true;
  auto started = base::Process::Start(launch);
  if (!started) return started.error();
  auto proc = *started;
  auto exit = std::make_shared<ExitSignal>();
  proc_ = proc;
  exit_ = exit;
  auto pids = opts_.Pids;
  if (pids) {
    for (pid_t pid : {proc->Pid(), proc->ProgramPid()}) {
      if (Error err = pids->Add(pid, proc->Pid())) Log("opencode serve: pid file: {}", err);
    }
  }
  uint64_t reg = ctx->OnDone([proc] { proc->Kill(); });
  std::thread([proc, exit, ctx, reg, pids] {
    try {
      proc->Wait();
      ctx->RemoveOnDone(reg);
      if (pids) {
        if (Error err = pids->Remove(proc->Pid())) Log("opencode serve: pid file: {}", err);
      }
    } catch (...) {
      Log("opencode serve: waiting for the process failed: {}", base::CaughtText());
    }
    // Whoever waits for the exit must hear of it in any case.
    exit->Raise();
  }).detach();
  return {};
}

Error Server::waitHealthy(const base::ContextPtr& ctx, const std::string& addr) {
  auto deadline = base::Clock::now() + opts_.HealthTimeout;
  for (;;) {
    if (CheckHealth(ctx, addr, password_)) return {};
    if (base::Clock::now() >= deadline) {
      return Error::Wrap(base::Format("opencode serve {}: не стал доступным (v2 healthcheck). Нужен opencode >= {} "
                                      "(v2 HTTP API /api/*), а не старый бинарь",
                                      addr, kMinServerVersion),
                         {ErrNotHealthy});
    }
    // A start is waited for closely (a server is up within seconds, and a task may be waiting
    // for a restart); PollInterval paces only the supervision.
    if (!ctx->SleepFor(std::min<std::chrono::milliseconds>(opts_.PollInterval, kHealthStep))) return ctx->Err();
  }
}

// The server loads the agents and the model provider of a folder on the first request that
// names it, which takes seconds; a session opened meanwhile runs on some model of the server's
// catalogue instead of the configured one. So a started server counts as up only once it lists
// every agent we need for its folder. A server without that listing (404) is taken as it is.
Error Server::waitFolderLoaded(const base::ContextPtr& ctx, const std::string& addr) {
  if (opts_.Agents.empty()) return {};
  static const base::HttpClient client(std::chrono::milliseconds(30s));
  auto deadline = base::Clock::now() + opts_.HealthTimeout;
  for (;;) {
    base::HttpRequest req{.url = addr + "/api/agent", .headers = {{"x-opencode-directory", opts_.Dir}}};
    if (!password_.empty()) req.basicAuth = base::BasicAuth{"opencode", password_};
    if (auto resp = client.Do(ctx, req)) {
      if (resp->status == 404) return {};
      if (resp->status == 200) {
        auto j = base::Json::parse(resp->body, nullptr, false);
        std::set<std::string> listed;
        if (j.is_object() && j.contains("data") && j["data"].is_array()) {
          for (const auto& a : j["data"]) {
            if (a.is_object() && a.contains("id") && a["id"].is_string()) listed.insert(a["id"].get<std::string>());
          }
        }
        auto isListed = [&](const std::string& n) { return listed.contains(n); };
        if (std::all_of(opts_.Agents.begin(), opts_.Agents.end(), isListed))
          return {};
      }
    }
    if (ctx->Done()) return ctx->Err();
    if (base::Clock::now() >= deadline) {
      Log("opencode serve {}: каталог {} не загрузился за {} — первый запуск агента может не сработать", addr,
          opts_.Dir, base::FormatDuration(opts_.HealthTimeout));
      return {};
    }
    if (!ctx->SleepFor(250ms)) return ctx->Err();
  }
}

Error Server::waitOurs(const base::ContextPtr& ctx) {
  std::shared_ptr<base::Process> proc;
  std::shared_ptr<ExitSignal> exit;
  std::shared_ptr<OutputTail> tail;
  {
    std::lock_guard lk(mu_);
    proc = proc_;
    exit = exit_;
    tail = tail_;
  }
  const std::string addr = baseAddr();
  const auto deadline = base::Clock::now() + opts_.HealthTimeout;
  for (;;) {
    // The password goes only to a socket of our own process tree: whatever else took the port
    // meanwhile must not learn it.
    const auto listener = proc ? base::ListenerOf(proc->Pid(), port_.load()) : base::PortListener::InTree;
    if (listener == base::PortListener::Foreign) {
      return Error::Wrap(base::Format("opencode serve {}: порт {} слушает чужой процесс", addr, port_.load()),
                         {ErrPortHeld});
    }
    if (listener == base::PortListener::InTree && CheckHealth(ctx, addr, password_)) return {};
    if (exit && exit->Raised()) {
      const std::string why = tail ? tail->last() : std::string();
      return Err("opencode serve {}: процесс завершился, не став доступным{}", addr, why.empty() ? "" : ": " + why);
    }
    if (base::Clock::now() >= deadline) {
      return Error::Wrap(base::Format("opencode serve {}: не стал доступным (v2 healthcheck). Нужен opencode >= {} "
                                      "(v2 HTTP API /api/*), а не старый бинарь",
                                      addr, kMinServerVersion),
                         {ErrNotHealthy});
    }
    // A start is waited for closely (a server is up within seconds, and a task may be waiting
    // for a restart); PollInterval paces only the supervision.
    if (!ctx->SleepFor(std::min<std::chrono::milliseconds>(opts_.PollInterval, kHealthStep))) return ctx->Err();
  }
}

Error Server::respawnElsewhereLocked(const base::ContextPtr& ctx) {
  if (!opts_.NewPort) return Err("opencode serve: порт {} занят, другого нет", port_.load());
  auto port = opts_.NewPort();
  if (!port) return port.error();
  if (proc_) proc_->Kill();
  if (exit_) exit_->WaitFor(kCloseWait);
  Log("opencode serve: порт {} занят — сервер{} переходит на порт {}", port_.load(),
      opts_.Scope.empty() ? std::string() : " (" + opts_.Scope + ")", *port);
  port_ = *port;
  return spawnLocked(ctx);
}

Error Server::Start(const base::ContextPtr& ctx) {
  if (!opts_.URL.empty()) return waitHealthy(ctx, opts_.URL);
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrServerClosed;
    if (password_.empty()) {
      auto pw = NewServerPassword();
      if (!pw) return pw.error();
      password_ = *pw;
    }
    startCtx_ = ctx;
    const std::string withheld = withheldPresent(WithheldNames(opts_.WithheldEnv));
    Log("opencode serve: spawn dir={} HOME={} USERPROFILE={} OPENCODE_CONFIG={} ({}{})",
        opts_.Dir.empty() ? std::string(".") : opts_.Dir, base::Quote(base::Getenv("HOME")),
        base::Quote(base::Getenv("USERPROFILE")), base::Quote(opts_.ConfigPath),
        opts_.Sandbox.Mode == SandboxMode::Off ? "serve наследует окружение родителя"
                                               : "serve получает только разрешённые переменные окружения",
        withheld.empty() ? std::string() : " без: " + withheld);
    // Spawned under the lock so that a concurrent Close either sees the process or stops us.
    if (Error err = spawnLocked(ctx)) return Err("opencode serve: start {}: {}", opts_.Bin, err);
  }
  auto [hctx, release] = untilClosed(ctx);
  Error err = waitOurs(hctx);
  if (base::Is(err, ErrPortHeld)) {
    Log("{}", err);
    {
      std::lock_guard lk(mu_);
      err = closed_ ? ErrServerClosed : respawnElsewhereLocked(ctx);
    }
    if (!err) err = waitOurs(hctx);
  }
  if (!err && !opts_.Dir.empty()) err = waitFolderLoaded(hctx, baseAddr());
  release();
  if (!err) {
    std::lock_guard lk(mu_);
    warmModels(baseAddr(), password_, opts_.Dir, closeCtx_, proc_ ? proc_->Pid() : 0, port_.load());
  }
  if (err) {
    std::lock_guard lk(mu_);
    if (closed_) return ErrServerClosed;
  }
  return err;
}

void Server::Run(const base::ContextPtr& ctx) {
  const std::string addr = Addr();
  auto [rctx, release] = untilClosed(ctx);
  for (;;) {
    if (!rctx->SleepFor(opts_.PollInterval)) {
      release();
      if (ctx->Done()) Close();
      return;
    }
    if (!opts_.URL.empty()) {
      {
        std::lock_guard lk(mu_);
        if (closed_) break;
      }
      if (!CheckHealth(rctx, addr, password_)) Log("opencode serve: внешний сервер {} недоступен", addr);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      // A live process is never health-checked; only its exit matters. A failed restart leaves
      // no process, so the next tick tries again.
      if (proc_ && exit_ && !exit_->Raised()) continue;
      Log("opencode serve: процесс упал — перезапускаю");
      // Whoever took the port meanwhile would get every prompt and the password: never again there.
      Error err;
      if (opts_.NewPort && !PortFree(opts_.Host, port_.load())) {
        err = respawnElsewhereLocked(ctx);
      } else {
        err = spawnLocked(ctx);
      }
      if (err) {
        Log("opencode serve: перезапуск не удался: {}", err);
        continue;
      }
      restarting_ = true;
    }
    checkRestarted(rctx);
  }
  release();
}

void Server::checkRestarted(const base::ContextPtr& ctx) {
  Error err = waitOurs(ctx);
  if (base::Is(err, ErrPortHeld)) {
    Log("{}", err);
    {
      std::lock_guard lk(mu_);
      err = closed_ ? ErrServerClosed : respawnElsewhereLocked(startCtx_ ? startCtx_ : ctx);
    }
    if (!err) err = waitOurs(ctx);
  }
  if (!err) err = waitFolderLoaded(ctx, baseAddr());
  std::lock_guard lk(mu_);
  if (err && !closed_) {
    Log("opencode serve: после перезапуска: {}", err);
    // Not ours, or not up: no client may reach it as if it were.
    if (proc_) proc_->Kill();
  }
  restarting_ = false;
  restartCv_.notify_all();
}

Error Server::AwaitRestart(const base::ContextPtr& ctx) {
  uint64_t reg = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    restartCv_.notify_all();
  });
  Error err;
  {
    std::unique_lock lk(mu_);
    restartCv_.wait(lk, [&] { return !restarting_ || closed_ || ctx->Done(); });
    if (restarting_ && !closed_) err = ctx->Err();
  }
  ctx->RemoveOnDone(reg);
  return err;
}

Server::Use& Server::Use::operator=(Use&& o) noexcept {
  if (this != &o) {
    release();
    srv_ = std::exchange(o.srv_, nullptr);
  }
  return *this;
}

void Server::Use::release() {
  if (!srv_) return;
  std::lock_guard lk(srv_->mu_);
  --srv_->users_;
  srv_->restartCv_.notify_all();
  srv_ = nullptr;
}

base::Result<Server::Use> Server::CoverCheckouts(const base::ContextPtr& ctx) {
  uint64_t reg = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    restartCv_.notify_all();
  });
  base::Defer unreg([&] { ctx->RemoveOnDone(reg); });
  std::unique_lock lk(mu_);
  bool told = false;
  for (;;) {
    if (closed_) return base::Fail(ErrServerClosed);
    if (ctx->Done()) return base::Fail(ctx->Err());
    if (restarting_) {
      restartCv_.wait(lk);
      continue;
    }
    std::string dir, added;
    if (opts_.URL.empty() && granted_ && proc_ && exit_ && !exit_->Raised()) {
      dir = opts_.Dir;
      for (const auto& f : *granted_) {
        struct stat st {};
        if (::lstat(f.path.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) continue;
        added += (added.empty() ? "" : ", ") + std::filesystem::path(f.path).filename().string();
      }
    }
    if (added.empty()) {
      ++users_;
      return Use(this);
    }
    if (users_ > 0) {
      // Never cut a run for it: the new process waits until the server is free.
      if (!told) {
        Log("opencode serve: в {} новые каталоги ({}) — перезапущу сервер, когда закончатся идущие на нём "
            "запуски ({})",
            dir, added, users_);
        told = true;
      }
      restartCv_.wait(lk);
      continue;
    }
    // Landlock grants folders as they were when the process started: a checkout made since is
    // reached only by a new one.
    Log("opencode serve: в {} новые каталоги ({}) — перезапускаю сервер, чтобы агенты могли в них писать", dir,
        added);
    proc_->Kill();
    exit_->WaitFor(kCloseWait);
    if (Error err = spawnLocked(startCtx_ ? startCtx_ : ctx)) {
      return base::Fail(Err("opencode serve: перезапуск не удался: {}", err));  // the supervisor tries again
    }
    restarting_ = true;
    lk.unlock();
    checkRestarted(ctx);
    lk.lock();
  }
}

void Server::Close() {
  std::shared_ptr<base::Process> proc;
  std::shared_ptr<ExitSignal> exit;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    restartCv_.notify_all();
    proc = proc_;
    exit = exit_;
  }
  closeCancel_();
  if (proc) proc->Kill();
  if (exit) exit->WaitFor(kCloseWait);
  std::lock_guard lk(mu_);
  dropTempLocked();
}

}  // namespace corvantis::opencode
