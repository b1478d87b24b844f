#include "opencode/server.h"

#include <dirent.h>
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
#include <tuple>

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
void warmModels(std::string addr, std::string password, std::string dir, base::ContextPtr closed) {
  std::thread([addr = std::move(addr), password = std::move(password), dir = std::move(dir),
               closed = std::move(closed)] {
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

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The names to leave out of a server's environment, sorted and without repeats.
std::vector<std::string> withheldNames(const std::vector<std::string>& extra) {
  std::set<std::string> names(extra.begin(), extra.end());
  names.insert(std::begin(kWithheldAlways), std::end(kWithheldAlways));
  names.erase("");
  return {names.begin(), names.end()};
}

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

// Folders of the system every program needs to read (and run from); the user's own are not among them.
constexpr const char* kSystemDirs[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32",
                                       "/etc", "/opt", "/proc", "/sys", "/run/systemd/resolve", "/run/resolvconf",
                                       "/var/lib", "/snap"};

std::string xdgDir(const char* var, const char* homeRel) {
  std::string v = envOr(var);
  if (!v.empty() && v.front() == '/') return v;
  std::string home = envOr("HOME");
  if (home.empty()) return "";
  return (std::filesystem::path(home) / homeRel).string();
}

std::string realPath(const std::string& p) {
  std::error_code ec;
  auto r = std::filesystem::canonical(p, ec);
  return ec ? "" : r.string();
}

// The folder an agent server is installed in: the whole node_modules tree when it lives in
// one (it loads its packages from there), else the folder of its program.
std::string installDir(const std::string& program) {
  std::filesystem::path p(program);
  std::filesystem::path tree;
  std::filesystem::path walked;
  for (const auto& part : p) {
    walked /= part;
    if (part == "node_modules") {
      tree = walked;
      break;
    }
  }
  return tree.empty() ? p.parent_path().string() : tree.string();
}

// The folders of dir the agents may write: its checkouts and the folders holding them. The rest
// of dir is the server's to read: its agent definitions (.opencode), a configuration or rules
// file beside them (opencode.json, AGENTS.md…) and hidden folders of other tools; an agent that
// could write there would write the instructions of the next server started in dir.
std::vector<Server::Folder> agentFolders(const std::string& dir) {
  std::vector<Server::Folder> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".opencode") continue;
    const std::string path = (std::filesystem::path(dir) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat git {};
    if (name.front() == '.' && ::lstat((path + "/.git").c_str(), &git) != 0) continue;
    out.push_back({path, st.st_dev, st.st_ino});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

bool contains(const std::string& outer, const std::string& inner) {
  if (outer.empty() || inner.empty()) return false;
  auto rel = std::filesystem::path(inner).lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

base::Result<SandboxMode> ParseSandboxMode(std::string_view text) {
  if (text == "auto" || text.empty()) return SandboxMode::Auto;
  if (text == "required") return SandboxMode::Required;
  if (text == "off") return SandboxMode::Off;
  return base::Fail(Err("opencode.sandbox: {}: ожидается auto, required или off", base::Quote(std::string(text))));
}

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

Server::Server(ServerOptions opts) : opts_(std::move(opts)), password_(opts_.Password) {
  // Zero values (from a configuration that leaves them out) keep the defaults.
  const ServerOptions defaults;
  if (opts_.Bin.empty()) opts_.Bin = defaults.Bin;
  if (opts_.Host.empty()) opts_.Host = defaults.Host;
  if (opts_.Port == 0) opts_.Port = defaults.Port;
  if (opts_.ConfigPath.empty()) {
    std::string home = envOr("HOME");
    if (home.empty()) home.assign(1, '.');
    opts_.ConfigPath = (std::filesystem::path(home) / ".config" / "opencode" / "opencode.jsonc").string();
  }
  if (opts_.PollInterval.count() <= 0) opts_.PollInterval = defaults.PollInterval;
  if (opts_.HealthTimeout.count() <= 0) opts_.HealthTimeout = defaults.HealthTimeout;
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
  return base::Format("http://{}:{}", opts_.Host, opts_.Port);
}

std::string Server::Addr() const { return opts_.URL.empty() ? baseAddr() : opts_.URL; }

int Server::Pgid() const {
  std::lock_guard lk(mu_);
  return proc_ ? proc_->Pid() : 0;
}

int Server::ProgramPid() const {
  std::lock_guard lk(mu_);
  return proc_ ? proc_->ProgramPid() : 0;
}

bool Server::CheckHealth(const base::ContextPtr& ctx, const std::string& addr, const std::string& password) {
  static const base::HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kHealthRequestLimit));
  auto [hctx, cancel] = base::WithTimeout(ctx, kHealthLimit);
  base::HttpRequest req{.url = addr + "/api/health"};
  if (!password.empty()) req.basicAuth = base::BasicAuth{"opencode", password};
  auto resp = client.Do(hctx, req);
  cancel();
  return resp && (resp->status == 200 || resp->status == 401 || resp->status == 403);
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

Error Server::confineLocked(base::ProcessSpec& pspec, int& ruleset) {
  const SandboxOptions& sb = opts_.Sandbox;
  if (sb.Mode == SandboxMode::Off) return {};
  const auto began = std::chrono::steady_clock::now();
  auto unconfined = [&](const std::string& why) -> Error {
    if (sb.Mode == SandboxMode::Required) {
      return Err("изоляция агентов невозможна ({}); opencode.sandbox: required — сервер агентов не запущен", why);
    }
    return {};  // Auto: the start already warned once
  };
  if (base::LandlockABI() < 1) return unconfined("ядро не предоставляет landlock");

  base::SandboxPaths paths;
  const std::string dir = realPath(opts_.Dir.empty() ? "." : opts_.Dir);
  if (dir.empty()) return unconfined(base::Format("каталог {} недоступен", opts_.Dir));
  paths.readable.push_back(dir);
  std::vector<Folder> folders = agentFolders(dir);
  for (const auto& f : folders) paths.writable.push_back(f.path);
  // The server's own data, configuration, cache and state folders; made now, for a rule
  // needs the folder to exist.
  // The user's own configuration folder only to read: its agents, plugins and rules reach every
  // server the user starts.
  for (auto [var, rel, writable] : {std::tuple{"XDG_DATA_HOME", ".local/share", true},
                                    std::tuple{"XDG_CONFIG_HOME", ".config", false},
                                    std::tuple{"XDG_CACHE_HOME", ".cache", true},
                                    std::tuple{"XDG_STATE_HOME", ".local/state", true}}) {
    std::string base = xdgDir(var, rel);
    if (base.empty()) continue;
    std::string own = (std::filesystem::path(base) / "opencode").string();
    std::error_code ec;
    std::filesystem::create_directories(own, ec);
    (writable ? paths.writable : paths.readable).push_back(own);
  }
  // A configuration folder or file the user named for the server on top of its own: read only,
  // for it may be any folder.
  for (const char* var : {"OPENCODE_CONFIG_DIR", "OPENCODE_CONFIG"}) {
    if (std::string named = envOr(var); !named.empty() && named.front() == '/') paths.readable.push_back(named);
  }
  for (const auto& w : sb.Writable) {
    if (contains(realPath(w), dir)) {
      Log("opencode serve: opencode.sandbox_paths: {} включает {} — агенты смогут менять свои определения", w, dir);
    }
    paths.writable.push_back(w);
  }
  // A private temporary folder: the shared one would let it meet other programs' files.
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "corvantis-agent-XXXXXX").string();
  if (ec) tmpl = "/tmp/corvantis-agent-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return unconfined(base::Format("временный каталог: {}", std::strerror(errno)));
  dropTempLocked();
  tempDir_ = tmpl;
  paths.writable.push_back(tempDir_);
  // Given to the process only once the ruleset stands.
  std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", tempDir_}};

  for (const char* d : kSystemDirs) paths.readable.emplace_back(d);
  auto bin = base::LookPath(opts_.Bin);
  if (!bin) {
    dropTempLocked();
    return unconfined(bin.error().Message());
  }
  paths.readable.push_back(installDir(*bin));
  if (std::string real = realPath(*bin); !real.empty()) paths.readable.push_back(installDir(real));
  paths.devices.emplace_back("/dev");
  // The user's git configuration stays closed; its identity comes in the environment.
  env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  env.insert(env.end(), sb.Env.begin(), sb.Env.end());

  auto made = base::LandlockRuleset(paths);
  if (!made) {
    dropTempLocked();
    return unconfined(made.error().Message());
  }
  ruleset = *made;
  granted_ = std::move(folders);
  pspec.env.insert(pspec.env.end(), env.begin(), env.end());
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  std::string names;
  for (const auto& f : *granted_) names += (names.empty() ? "" : ", ") + std::filesystem::path(f.path).filename().string();
  Log("opencode serve: изоляция: {}; в {} агентам доступны на запись только: {} (подготовка {} мкс)",
      base::LandlockSummary(base::LandlockABI()), dir, names.empty() ? std::string("—") : names, took.count());
  return {};
}

Error Server::spawnLocked(const base::ContextPtr& ctx) {
  proc_.reset();
  exit_.reset();
  granted_.reset();
  base::ProcessSpec pspec{.program = opts_.Bin,
                         .args = {"serve", "--hostname", opts_.Host, "--port", std::to_string(opts_.Port)},
                         .dir = opts_.Dir.empty() ? "." : opts_.Dir};
  // The server runs shell commands for whoever reaches its port: it always gets a password,
  // through the environment so it never shows in a process list.
  pspec.env = {{std::string(kPasswordEnv), password_}};
  pspec.unsetEnv = withheldNames(opts_.WithheldEnv);
  int ruleset = -1;
  if (Error err = confineLocked(pspec, ruleset)) return err;
  struct RulesetCloser {
    int fd;
    ~RulesetCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closeRuleset{ruleset};
  pspec.landlockRuleset = ruleset;
  if (opts_.Stdout) {
    pspec.output = base::OutputMode::Sink;
    pspec.sink = opts_.Stdout;
  } else {
    pspec.output = base::OutputMode::Stderr;
  }
  // However this program ends, even by SIGKILL, its agent servers end with it.
  pspec.endWithUs = true;
  auto started = base::Process::Start(pspec);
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
    const std::string withheld = withheldPresent(withheldNames(opts_.WithheldEnv));
    Log("opencode serve: spawn dir={} HOME={} USERPROFILE={} OPENCODE_CONFIG={} (serve наследует окружение родителя{})",
        opts_.Dir.empty() ? std::string(".") : opts_.Dir, base::Quote(envOr("HOME")),
        base::Quote(envOr("USERPROFILE")), base::Quote(opts_.ConfigPath),
        withheld.empty() ? std::string() : " без: " + withheld);
    // Spawned under the lock so that a concurrent Close either sees the process or stops us.
    if (Error err = spawnLocked(ctx)) return Err("opencode serve: start {}: {}", opts_.Bin, err);
  }
  auto [hctx, release] = untilClosed(ctx);
  Error err = waitHealthy(hctx, baseAddr());
  if (!err && !opts_.Dir.empty()) err = waitFolderLoaded(hctx, baseAddr());
  release();
  if (!err) warmModels(baseAddr(), password_, opts_.Dir, closeCtx_);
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
      if (Error err = spawnLocked(ctx)) {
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
  Error err = waitHealthy(ctx, baseAddr());
  if (!err) err = waitFolderLoaded(ctx, baseAddr());
  std::lock_guard lk(mu_);
  if (err && !closed_) Log("opencode serve: после перезапуска: {}", err);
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
      dir = realPath(opts_.Dir.empty() ? "." : opts_.Dir);
      for (const auto& f : agentFolders(dir)) {
        auto same = [&](const Folder& g) { return g.dev == f.dev && g.ino == f.ino; };
        if (std::none_of(granted_->begin(), granted_->end(), same)) {
          added += (added.empty() ? "" : ", ") + std::filesystem::path(f.path).filename().string();
        }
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
