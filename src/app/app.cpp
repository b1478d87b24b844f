// Assembly of every component (New) and the run with its stop rules (Run).
#include "app/app.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "agents/agents.h"
#include "base/defer.h"
#include "base/path.h"
#include "base/log.h"
#include "base/process.h"
#include "base/pidfile.h"
#include "base/sandbox.h"
#include "events/log.h"
#include "storage/leader.h"
#include "ui/db_store.h"
#include "ui/session.h"

namespace corvantis::app {

namespace {

// How long the runs get at a stop to finish the store write or push they are in the middle of.
constexpr auto kRunsGrace = std::chrono::seconds(10);
// The worker's timed poll on a shared store, where notifications wake it.
constexpr auto kSharedPollNet = std::chrono::seconds(60);
// How long agent servers left by an earlier run get after SIGTERM before SIGKILL.
constexpr auto kLeftoverGrace = std::chrono::seconds(3);
// The start's question about the agent server's models; a slow answer delays nothing further.
constexpr auto kModelQuestionLimit = std::chrono::seconds(10);
constexpr char kProviderPointer[] = "см. README, раздел «The agent server and your model provider»";

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

// Takes the stop signals (blocked in every thread, see BlockStopSignals) from the very start of
// a run: the first one is logged and ends the run's context, so a start still waiting for its
// agent server is cut short too. A second one ends the program at once; its agent servers end
// with it all the same.
class signalWatch {
 public:
  explicit signalWatch(base::CancelFunc stop) {
    sigset_t set = stopSignalSet();
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this, stop = std::move(stop)] { loop(stop); });
  }
  ~signalWatch() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wfd_, &one, sizeof one);
    thread_.join();
    ::close(sfd_);
    ::close(wfd_);
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

  // The first stop signal taken, 0 while none.
  int Caught() const { return caught_.load(); }

 private:
  void loop(const base::CancelFunc& stop) {
    for (;;) {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {wfd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        base::Log("app: signal watch: {}", std::string(std::strerror(errno)));
        return;
      }
      if (fds[1].revents) return;
      signalfd_siginfo si{};
      if (!(fds[0].revents & POLLIN) || ::read(sfd_, &si, sizeof si) != sizeof si) continue;
      const int sig = static_cast<int>(si.ssi_signo);
      if (caught_.load() == 0) {
        caught_ = sig;
        base::Log("app: signal {} — shutting down", signalName(sig));
        stop();
      } else {
        base::Log("app: signal {} again — exiting at once", signalName(sig));
        std::_Exit(1);
      }
    }
  }

  int sfd_ = -1, wfd_ = -1;
  std::atomic<int> caught_{0};
  std::thread thread_;
};

// The user's git identity, read by us: the confined agents commit with it without reaching the
// user's git configuration. An identity set in our environment wins, as it would for git.
std::vector<std::pair<std::string, std::string>> gitIdentity(const std::string& git) {
  std::vector<std::pair<std::string, std::string>> env;
  for (auto [key, who] : {std::pair{"user.name", "NAME"}, std::pair{"user.email", "EMAIL"}}) {
    std::string configured;
    if (!git.empty()) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
      auto out = base::Run(ctx, base::ProcessOptions{.program = git, .args = {"config", "--global", "--get", key}});
      cancel();
      if (out && out->exitCode == 0) configured = out->output;
      while (!configured.empty() && (configured.back() == '\n' || configured.back() == '\r')) configured.pop_back();
    }
    for (const char* role : {"GIT_AUTHOR_", "GIT_COMMITTER_"}) {
      const std::string name = role + std::string(who);
      const char* set = std::getenv(name.c_str());
      const std::string v = set && *set ? std::string(set) : configured;
      if (!v.empty()) env.emplace_back(name, v);
    }
  }
  return env;
}

std::vector<std::string> splitList(const std::string& list, std::string_view separators) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t sep = list.find_first_of(separators, pos);
    std::string p = list.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
    if (!p.empty()) out.push_back(p);
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
  return out;
}

// How the agent servers are confined: bubblewrap, found once now, and Landlock inside it; or,
// where there are no namespaces, Landlock alone (why is then set).
opencode::SandboxOptions sandboxOptions(opencode::SandboxMode mode, const config::OpenCodeCfg& cfg,
                                        const std::string& git, std::string& why) {
  opencode::SandboxOptions sb;
  sb.Mode = mode;
  if (mode == opencode::SandboxMode::Off) return sb;
  sb.Writable = splitList(cfg.SandboxPaths, ":");
  sb.PassEnv = splitList(cfg.SandboxEnv, ",: ");
  sb.Env = gitIdentity(git);
  if (auto bwrap = base::FindBubblewrap()) {
    sb.Bwrap = *bwrap;
  } else {
    why = bwrap.error().Message();
    sb.NoNamespaces = why;
  }
  return sb;
}

// Says once, at start, how the agents are confined; the text also answers "/status". notice is
// set when the confinement is weaker than it should be.
std::string confinementText(const opencode::SandboxOptions& sb, const std::string& why, std::string& notice) {
  if (sb.Mode == opencode::SandboxMode::Off) {
    base::Log("app: агенты работают без изоляции (opencode.sandbox: off)");
    return "без изоляции (opencode.sandbox: off)";
  }
  const int abi = base::LandlockABI();
  const std::string net = base::LandlockNetSummary(abi);
  if (!sb.Bwrap.empty()) {
    std::string text = "bubblewrap: у каждого сервера свои пространства имён, видны только система, сервер агентов, "
                       "его каталоги и checkout'ы его задачи" + (net.empty() ? std::string() : "; " + net);
    base::Log("app: агенты изолированы: {}", text);
    return text;
  }
  if (sb.Mode == opencode::SandboxMode::Required) {
    base::Log("app: изоляция агентов невозможна ({}); opencode.sandbox: required — серверы агентов не запускаются", why);
    return "изоляция невозможна (" + why + "; opencode.sandbox: required)";
  }
  if (abi < 1) {
    base::Log("app: ВНИМАНИЕ: нет ни пространств имён ({}), ни landlock — агенты работают без изоляции и видят всё, "
              "что видит пользователь. opencode.sandbox: required запретит запуск без изоляции, off уберёт это "
              "предупреждение", why);
    notice = "агенты работают без изоляции: " + why;
    return "без изоляции: система её не предоставляет (opencode.sandbox: auto)";
  }
  std::string text = "только landlock (" + why + "): " + base::LandlockSummary(abi);
  notice = "агенты изолированы только landlock, без пространств имён (" + why +
           "): им видны все каталоги системы и рабочего каталога, unix-сокеты по пути открыты";
  base::Log("app: ВНИМАНИЕ: {}; opencode.sandbox: required не запустит агентов без пространств имён", notice);
  return text;
}

}  // namespace

base::Result<std::shared_ptr<App>> App::New(const std::string& configPath, const std::string& version,
                                             bool headless, const ui::WindowFactory& makeWindow) {
  auto cfg = config::Load(configPath);
  if (!cfg) return base::Fail(base::Err("{}: {}", ErrConfig, cfg.error()));
  cfg->ResolveExePaths();

  const std::string& worktree = cfg->Paths.Worktree;
  if (!worktree.empty()) {
    // A new directory is made 0755; an existing one keeps its mode (a private 0700 tree stays so).
    if (auto err = base::MakeDirs(worktree)) {
      return base::Fail(base::Err("app: создать каталог worktree {}: {}", worktree, err));
    }
  }
  if (auto err = agents::EnsureAgentsDir(worktree)) return base::Fail(base::Err("{}: {}", ErrConfig, err));
  auto sandboxMode = opencode::ParseSandboxMode(cfg->OpenCode.Sandbox);
  if (!sandboxMode) return base::Fail(base::Err("{}: {}", ErrConfig, sandboxMode.error()));
  // Found now, before any agent ran: a folder on the PATH may be writable to them later.
  auto git = base::LookPath("git");
  if (!git) base::Log("app: git не найден в PATH: {}", git.error());

  auto store = storage::Open(base::Background(), cfg->StoreTarget());
  if (!store) return base::Fail(base::Err("{}: {}", ErrDBOpen, store.error()));
  base::Log("app: db opened {}", storage::RedactURL(cfg->StoreTarget()));

  auto a = std::make_shared<App>();
  a->Version = version;

  opencode::PoolOptions po;
  po.Bin = cfg->OpenCode.Bin;
  po.DBPath = cfg->OpenCode.DBPath;
  po.Host = cfg->OpenCode.Serve.Hostname;
  po.BasePort = cfg->OpenCode.Serve.Port;
  po.Password = cfg->OpenCode.Serve.Password;
  po.RootDir = worktree;
  po.Agents.assign(agents::kAgentNames.begin(), agents::kAgentNames.end());
  // Agents run any shell command: none of our secrets may be in their environment.
  po.WithheldEnv = cfg->SecretEnv;
  // Beside the database: the agent servers of this run, for the next run should this one be killed.
  po.Pids = std::make_shared<base::PidFile>(cfg->Paths.DB + "-servers.pid");
  std::string noNamespaces;
  po.Sandbox = sandboxOptions(*sandboxMode, cfg->OpenCode, git ? *git : "", noNamespaces);
  // Beside the database: every agent server's own sessions, caches and logs, a folder per scope.
  po.DataRoot = cfg->Paths.DB + "-agents";
  a->AgentConfinement = confinementText(po.Sandbox, noNamespaces, a->ConfinementNotice);
  a->pool = opencode::NewPool(po);

  opencode::RunnerOptions ro;
  ro.Pool = a->pool;
  ro.IdleTimeout = cfg->OpenCode.IdleTimeout.Duration();
  ro.HardTimeout = cfg->OpenCode.HardTimeout.Duration();
  ro.PollInterval = cfg->OpenCode.PollMs.Duration();
  ro.Debug = cfg->Log.Debug();
  a->runner_ = std::make_shared<opencode::Runner>(ro);
  const std::shared_ptr<opencode::OpenCodeRunner> runner = a->runner_;

  auto analyst = std::make_shared<analyst::Analyst>(runner, worktree, "analyst");

  auto core = std::make_shared<core::Core>();
  core->Decide = analyst;

  a->live_ = opencode::NewLiveRegistry();
  a->Config = *cfg;
  a->CoreCtx = core;

  a->Events = std::make_shared<events::Bus>(256);
  // Every writer goes through this one store, which publishes what it committed.
  a->Store = events::NewStore(*store, a->Events);
  core->Store = a->Store;
  a->LogEvents = events::NewLogBus(1024);
  auto writer = events::NewLogWriter(a->LogEvents->Inner());
  base::SetLogOutput(base::FanOut({base::StderrOutput(), std::shared_ptr<base::LogOutput>(writer)}));

  core->Events = a->Events;
  core->Notice = [w = std::weak_ptr<App>(a)] {
    auto self = w.lock();
    if (!self) return std::string();
    std::lock_guard lk(self->noticeMu_);
    if (self->ConfinementNotice.empty()) return self->modelNotice_;
    if (self->modelNotice_.empty()) return self->ConfinementNotice;
    return self->modelNotice_ + "\n⚠️ " + self->ConfinementNotice;
  };
  analyst->SetEvents(a->Events);
  analyst->SetStore(a->Store);

  // The router's workers and the worker's runs call back into the application without owning
  // it: the application ends those threads before it goes (~App), so it is never destroyed on
  // one of them.
  App* self = a.get();
  auto router = chat::NewRouter([self](chat::Incoming in) { self->handleIncoming(in); });

  if (!headless && !makeWindow) {
    // No desktop window in this build: the program works through its chat channels alone.
    base::Log("app: окно недоступно в этой сборке — работаю без окна");
  } else if (!headless) {
    // The window is attached before Telegram, and its controller runs from now on.
    auto win = makeWindow("corvantis-go", ui::NewDBStore(a->Store->Inner()));
    if (!win) {
      (void)a->Store->Close();
      return base::Fail(win.error());
    }
    if (auto err = router->Attach(*win)) {
      (void)a->Store->Close();
      return base::Fail(base::Err("attach ui: {}", err));
    }
    a->UI = *win;
    a->Controller = ui::New(a->Events, a->LogEvents, a->UI);
    a->Controller->Start();
  }

  if (a->Config.Telegram.Enabled) {
    a->tg = telegram::New(a->Config.Telegram.Token, a->Config.Telegram.ChatID,
                                 a->Config.Chat.PollInterval.Duration(), a->Config.Telegram.APIURL);
    if (auto err = router->Attach(a->tg)) {
      (void)a->Store->Close();
      return base::Fail(base::Err("attach telegram: {}", err));
    }
    // The owner chat is known before its first message: what the worker tells at start (a task
    // taken up again after a restart) must reach it.
    router->KnowRoute(a->Config.Telegram.ChatID, chat::Route{telegram::AddressOf(a->Config.Telegram.ChatID), a->tg});
  }

  a->Router = router;
  worker::Options wo;
  wo.Store = a->Store;
  wo.Runner = runner;
  wo.Worktree = worktree;
  wo.MaxJobs = a->Config.Worker.Slots;
  wo.TakesTasks = a->Config.Worker.Slots > 0;
  wo.Name = a->Config.Worker.Name;
  wo.Lease = a->Config.Worker.Lease.Duration();
  wo.GitBaseURL = a->Config.Git.BaseURL;
  wo.GitToken = a->Config.Git.Token;
  wo.Forge.Kind = forge::ParseKind(a->Config.Git.Forge).value_or(forge::Kind::None);
  wo.Forge.BaseURL = a->Config.Git.BaseURL;
  wo.Forge.APIURL = a->Config.Git.ForgeAPIURL;
  wo.Forge.Token = a->Config.Git.Token;
  if (auto t = a->Config.Git.ForgeTimeout.Duration(); t > std::chrono::nanoseconds::zero()) {
    wo.Forge.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t);
  }
  wo.ForgePoll = a->Config.Git.ForgePoll.Duration();
  wo.ForgeFollowups = a->Config.Git.ForgeFollowups;
  if (wo.Forge.Kind != forge::Kind::None) {
    core->PullRequests =
        std::make_shared<PullRequestRefresh>(std::make_shared<worker::PullRequests>(a->Store, wo.Forge));
  }
  if (git) wo.GitBin = *git;
  wo.ReviewMaxDiffBytes = a->Config.Review.MaxDiffBytes;
  for (const auto& [name, repo] : a->Config.Repos) {
    if (repo.Checks) wo.RepoChecks[name] = *repo.Checks;
  }
  wo.CheckTimeout = a->Config.Checks.Timeout.Duration();
  // A repository's checks run its code as the dev's server does: confined the same way.
  wo.Sandbox = po.Sandbox;
  wo.WithheldEnv = a->Config.SecretEnv;
  wo.Live = a->live_;
  wo.Budget = model::Budget{a->Config.OpenCode.MaxCostPerTask, a->Config.OpenCode.MaxTokensPerTask};
  wo.Notify = std::shared_ptr<worker::Notifier>(std::shared_ptr<worker::Notifier>(), self);
  wo.Events = a->Events;
  if (a->Store->Inner()->Shared()) {
    // Approvals of other processes wake the worker through the store's notifications: the timed
    // poll is only the net for one that was missed.
    wo.Interval = kSharedPollNet;
  }
  a->Worker = std::make_shared<worker::Worker>(std::move(wo));
  if (a->Store->Inner()->Shared()) {
    const std::shared_ptr<storage::Storage>& inner = a->Store->Inner();
    auto deliver = [self](const base::ContextPtr& ctx, const storage::OutboxMsg& m) {
      return self->Router->Send(ctx, m.ChatID, chat::Message{m.Text, {}, {}});
    };
    a->ownerOutbox_ = std::make_shared<OutboxPump>(
        inner, [](const storage::OutboxMsg& m) { return !m.ChatID.starts_with(ui::kAddressPrefix); }, deliver);
    if (a->UI) {
      a->tabOutbox_ = std::make_shared<OutboxPump>(
          inner,
          [self](const storage::OutboxMsg& m) {
            return m.ChatID.starts_with(ui::kAddressPrefix) && self->Router->HasRoute(m.ChatID);
          },
          deliver);
    }
    events::Relay::Hooks hooks;
    hooks.Approved = [self] { self->Worker->Wake(); };
    hooks.Outbox = [self] {
      self->ownerOutbox_->Wake();
      if (self->tabOutbox_) self->tabOutbox_->Wake();
    };
    a->relay_ = std::make_unique<events::Relay>(cfg->StoreTarget(), inner, a->Events, std::move(hooks));
  }

  a->FreeChat = std::make_shared<app::FreeChat>(runner, worktree);
  core->Live = std::make_shared<LiveProbe>(a->live_);

  update::UpdaterOptions uo;
  uo.BaseURL = a->Config.Update.BaseURL;
  uo.Owner = a->Config.Update.Owner;
  uo.Package = a->Config.Update.Package;
  uo.Token = a->Config.Update.Token;
  uo.CurrentVersion = version;
  uo.PublicKey = a->Config.Update.PublicKey;
  // Beside the database, where agents cannot write (the executable's folder may be reachable).
  uo.Record = a->Config.Paths.DB + "-update.sha256";
  a->Updater = std::make_shared<update::Updater>(std::move(uo));
  return a;
}

App::~App() {
  // Threads that call back into the application end first, here, while all of it still stands.
  if (relay_) relay_->Stop();
  if (Worker) Worker->Shutdown(std::chrono::nanoseconds::zero());
  Router.reset();
}

base::Error App::leadTelegram(const base::ContextPtr& ctx) {
  storage::LeaderLock lock(Config.StoreTarget(), storage::kTelegramLeaderKey);
  for (;;) {
    auto lead = lock.Acquire(ctx);
    if (!lead) return lead.error();
    base::Log("app: telegram poll started (this process leads the team's channel)");
    std::thread pump([&] { ownerOutbox_->Run(*lead, [&lock] { return lock.Confirm(); }); });
    base::Error err = tg->Run(*lead);
    lock.Release();
    pump.join();
    if (ctx->Done()) return err;
    base::Log("app: telegram: the channel's lead was lost, asking for it again");
  }
}

void BlockStopSignals() {
  sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Error App::Run(const base::ContextPtr& parent) {
  auto [ctx, stop] = base::WithCancel(parent);
  bool poolStarted = false, workerStarted = false;
  // Room for the channel's one final error, so the polling thread never waits on it.
  std::mutex waitMu;
  std::condition_variable waitCv;
  std::optional<base::Error> tgErr;
  std::thread tgThread, tabOutboxThread;
  std::optional<signalWatch> signals;
  // Every way out, in this order: no new work and every run cancelled (the run's context ends,
  // and with it the Telegram polling and the update check); the runs get a grace period to
  // finish a store write or push; only then the agent servers stop.
  base::Defer cleanup([&, stop = stop] {
    stop();
    // Message handling ends before anything it uses: a handler under way sees the stop and
    // returns, queued messages are dropped.
    if (Router) Router->Stop();
    autoCheck_.Stop();  // joined here: it may be logging a last failure as the program ends
    if (workerStarted) Worker->Shutdown(kRunsGrace);
    if (poolStarted) pool->Close();
    if (tgThread.joinable()) tgThread.join();
    if (tabOutboxThread.joinable()) tabOutboxThread.join();
    if (relay_) relay_->Stop();
    signals.reset();
  });
  signals.emplace(stop);

  if (ctx->Done()) {
    base::Log("app: context already cancelled, skipped start");
    return {};
  }

  if (const auto& pids = pool->Options().Pids) {
    auto stopped = pids->StopLeftovers(std::chrono::duration_cast<std::chrono::milliseconds>(kLeftoverGrace));
    if (!stopped) base::Log("app: {}", stopped.error());
    for (const auto& l : stopped.value_or(std::vector<base::PidFile::Leftover>{}))
      base::Log("app: остановлен агент-сервер прошлого запуска (pid {}, группа {})", l.pid, l.pgid);
  }

  poolStarted = true;
  // The agent servers live until the pool is closed, after the runs; a stop while the root
  // server is starting ends the wait for it.
  auto [poolCtx, endStart] = base::WithCancel(base::Background());
  uint64_t startReg = ctx->OnDone(endStart);
  base::Error startErr = pool->EnsureRoot(poolCtx);
  ctx->RemoveOnDone(startReg);
  if (startErr) {
    if (!ctx->Done()) return base::Err("opencode: {}", startErr);
    if (!signals->Caught()) base::Log("app: context cancelled");
    return {};
  }

  if (auto root = pool->Root()) {
    auto [askCtx, endAsk] = base::WithTimeout(ctx, kModelQuestionLimit);
    std::string notice = opencode::CheckModels(askCtx, *root);
    endAsk();
    if (!notice.empty()) {
      base::Log("opencode: {}; {}", notice, kProviderPointer);
      std::lock_guard lk(noticeMu_);
      modelNotice_ = notice + " — " + kProviderPointer;
    }
  }

  if (!ConfinementNotice.empty() && !Config.Telegram.ChatID.empty()) {
    send(ctx, Config.Telegram.ChatID, "⚠️ " + ConfinementNotice);
  }

  if (relay_) relay_->Start(ctx);
  if (tabOutbox_) tabOutboxThread = std::thread([this, ctx = ctx] { tabOutbox_->Run(ctx); });
  if (tg) {
    tgThread = std::thread([this, &waitMu, &waitCv, &tgErr, ctx = ctx, ch = tg] {
      base::Error err;
      if (relay_) {
        err = leadTelegram(ctx);
      } else {
        base::Log("app: telegram poll started");
        err = ch->Run(ctx);
      }
      std::lock_guard lk(waitMu);
      tgErr = err;
      waitCv.notify_all();
    });
  }

  // Tasks a run of an earlier process left "running" go back to the queue before the worker
  // takes any work.
  if (auto err = Worker->ResumeInterrupted(ctx)) base::Log("app: {}", err);
  Worker->Start(ctx);
  workerStarted = true;
  base::Log("app: worker started");
  startAutoCheck(ctx);

  // With the window: its event loop holds this thread until the run's context ends ("Завершить"
  // or a stop signal ends it). A Telegram error does not end the program here.
  if (UI) {
    UI->SetOnQuit([stop = stop] { stop(); });
    return UI->Run(ctx);
  }

  // Headless: wait for the context's end (a stop signal ends it too) or the Telegram channel's end.
  uint64_t reg = ctx->OnDone([&] {
    std::lock_guard lk(waitMu);
    waitCv.notify_all();
  });
  base::Defer unreg([&reg, c = ctx] {
    if (reg) c->RemoveOnDone(reg);
  });

  std::unique_lock lk(waitMu);
  waitCv.wait(lk, [&] { return tgErr.has_value() || ctx->Done(); });
  if (tgErr) {
    base::Error err = *tgErr;
    if (err && !base::Is(err, base::ErrCanceled) && !base::Is(err, base::ErrDeadlineExceeded))
      return base::Err("{}: {}", ErrChannelFatal, err);
    return {};
  }
  if (!signals->Caught()) base::Log("app: context cancelled");
  return {};
}

}  // namespace corvantis::app
