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
#include "app/free_chat.h"
#include "app/live_probe.h"
#include "app/status_command.h"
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
#include "worker/pull_requests.h"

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

// "/retry N" of a finished task: its pull requests opened or updated once more.
class PullRequestRefresh : public core::PullRequester {
 public:
  explicit PullRequestRefresh(std::shared_ptr<worker::PullRequests> prs) : prs_(std::move(prs)) {}
  std::string Refresh(const base::ContextPtr& ctx, const storage::Task& task) override {
    return prs_->Open(ctx, task, -1);
  }

 private:
  std::shared_ptr<worker::PullRequests> prs_;
};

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
  a->config_ = std::move(*cfg);
  if (auto err = a->assemble(*store, *sandboxMode, git ? *git : "", version, headless, makeWindow)) {
    (void)(*store)->Close();
    return base::Fail(err);
  }
  return a;
}

base::Error App::assemble(const std::shared_ptr<storage::Storage>& store, opencode::SandboxMode sandboxMode,
                          const std::string& git, const std::string& version, bool headless,
                          const ui::WindowFactory& makeWindow) {
  const std::string& worktree = config_.Paths.Worktree;
  opencode::PoolOptions po;
  po.Bin = config_.OpenCode.Bin;
  po.DBPath = config_.OpenCode.DBPath;
  po.Host = config_.OpenCode.Serve.Hostname;
  po.BasePort = config_.OpenCode.Serve.Port;
  po.Password = config_.OpenCode.Serve.Password;
  po.RootDir = worktree;
  po.Agents.assign(agents::kAgentNames.begin(), agents::kAgentNames.end());
  // Agents run any shell command: none of our secrets may be in their environment.
  po.WithheldEnv = config_.SecretEnv;
  // Beside the database: the agent servers of this run, for the next run should this one be killed.
  po.Pids = std::make_shared<base::PidFile>(config_.Paths.DB + "-servers.pid");
  std::string noNamespaces;
  po.Sandbox = sandboxOptions(sandboxMode, config_.OpenCode, git, noNamespaces);
  // Beside the database: every agent server's own sessions, caches and logs, a folder per scope.
  po.DataRoot = config_.Paths.DB + "-agents";
  const std::string confinement = confinementText(po.Sandbox, noNamespaces, confinementNotice_);
  pool_ = opencode::NewPool(po);

  opencode::RunnerOptions ro;
  ro.Pool = pool_;
  ro.IdleTimeout = config_.OpenCode.IdleTimeout.Duration();
  ro.HardTimeout = config_.OpenCode.HardTimeout.Duration();
  ro.PollInterval = config_.OpenCode.PollMs.Duration();
  ro.Debug = config_.Log.Debug();
  runner_ = std::make_shared<opencode::Runner>(ro);
  const std::shared_ptr<opencode::OpenCodeRunner> runner = runner_;

  auto analyst = std::make_shared<analyst::Analyst>(runner, worktree, "analyst");
  auto core = std::make_shared<core::Core>();
  core->Decide = analyst;
  auto live = opencode::NewLiveRegistry();

  events_ = std::make_shared<events::Bus>(256);
  // Every writer goes through this one store, which publishes what it committed.
  store_ = events::NewStore(store, events_);
  core->Store = store_;
  logEvents_ = events::NewLogBus(1024);
  auto writer = events::NewLogWriter(logEvents_->Inner());
  base::SetLogOutput(base::FanOut({base::StderrOutput(), std::shared_ptr<base::LogOutput>(writer)}));

  core->Events = events_;
  // The router's workers and the worker's runs call back into the application without owning
  // it: the application ends those threads before it goes (~App), so it is never destroyed on
  // one of them.
  App* self = this;
  core->Notice = [self] { return self->notice(); };
  analyst->SetEvents(events_);
  analyst->SetStore(store_);
  core->Live = std::make_shared<LiveProbe>(live);

  update::UpdaterOptions uo;
  uo.BaseURL = config_.Update.BaseURL;
  uo.Owner = config_.Update.Owner;
  uo.Package = config_.Update.Package;
  uo.Token = config_.Update.Token;
  uo.CurrentVersion = version;
  uo.PublicKey = config_.Update.PublicKey;
  // Beside the database, where agents cannot write (the executable's folder may be reachable).
  uo.Record = config_.Paths.DB + "-update.sha256";
  updater_ = std::make_shared<update::Updater>(std::move(uo));
  updates_ = std::make_shared<UpdateCommands>(
      UpdateParts{updater_, config_.Update.Enabled, config_.Update.CheckInterval.Duration(), config_.Telegram.ChatID},
      replies_);
  auto status = std::make_shared<StatusCommand>(
      StatusParts{updater_, config_.Update.Enabled, store, pool_, confinement, confinementNotice_}, replies_);
  messages_ = std::make_shared<Messages>(MessageParts{core, replies_, status, updates_,
                                                      std::make_shared<FreeChat>(runner, worktree),
                                                      [self] {
                                                        if (self->worker_) self->worker_->Wake();
                                                      }});
  router_ = chat::NewRouter([self](chat::Incoming in) { self->messages_->Handle(in); });
  replies_->Bind(router_.get());

  if (!headless && !makeWindow) {
    // No desktop window in this build: the program works through its chat channels alone.
    base::Log("app: окно недоступно в этой сборке — работаю без окна");
  } else if (!headless) {
    // The window is attached before Telegram, and its controller runs from now on.
    auto win = makeWindow("corvantis-go", ui::NewDBStore(store));
    if (!win) return win.error();
    if (auto err = router_->Attach(*win)) return base::Err("attach ui: {}", err);
    ui_ = *win;
    controller_ = ui::New(events_, logEvents_, ui_);
    controller_->Start();
  }

  if (config_.Telegram.Enabled) {
    tg_ = telegram::New(config_.Telegram.Token, config_.Telegram.ChatID, config_.Chat.PollInterval.Duration(),
                        config_.Telegram.APIURL);
    if (auto err = router_->Attach(tg_)) return base::Err("attach telegram: {}", err);
    // The owner chat is known before its first message: what the worker tells at start (a task
    // taken up again after a restart) must reach it.
    router_->KnowRoute(config_.Telegram.ChatID, chat::Route{telegram::AddressOf(config_.Telegram.ChatID), tg_});
  }

  worker::Options wo;
  wo.Store = store_;
  wo.Runner = runner;
  wo.Worktree = worktree;
  wo.MaxJobs = config_.Worker.Slots;
  wo.TakesTasks = config_.Worker.Slots > 0;
  wo.Name = config_.Worker.Name;
  wo.Lease = config_.Worker.Lease.Duration();
  wo.GitBaseURL = config_.Git.BaseURL;
  wo.GitToken = config_.Git.Token;
  wo.Forge.Kind = forge::ParseKind(config_.Git.Forge).value_or(forge::Kind::None);
  wo.Forge.BaseURL = config_.Git.BaseURL;
  wo.Forge.APIURL = config_.Git.ForgeAPIURL;
  wo.Forge.Token = config_.Git.Token;
  if (auto t = config_.Git.ForgeTimeout.Duration(); t > std::chrono::nanoseconds::zero()) {
    wo.Forge.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t);
  }
  wo.ForgePoll = config_.Git.ForgePoll.Duration();
  wo.ForgeFollowups = config_.Git.ForgeFollowups;
  if (wo.Forge.Kind != forge::Kind::None) {
    core->PullRequests = std::make_shared<PullRequestRefresh>(std::make_shared<worker::PullRequests>(store_, wo.Forge));
  }
  wo.GitBin = git;
  wo.ReviewMaxDiffBytes = config_.Review.MaxDiffBytes;
  for (const auto& [name, repo] : config_.Repos) {
    if (repo.Checks) wo.RepoChecks[name] = *repo.Checks;
  }
  wo.CheckTimeout = config_.Checks.Timeout.Duration();
  // A repository's checks run its code as the dev's server does: confined the same way.
  wo.Sandbox = po.Sandbox;
  wo.WithheldEnv = config_.SecretEnv;
  wo.Live = live;
  wo.Budget = model::Budget{config_.OpenCode.MaxCostPerTask, config_.OpenCode.MaxTokensPerTask};
  wo.Notify = std::shared_ptr<worker::Notifier>(std::shared_ptr<worker::Notifier>(), self);
  wo.Events = events_;
  if (store->Shared()) {
    // Approvals of other processes wake the worker through the store's notifications: the timed
    // poll is only the net for one that was missed.
    wo.Interval = kSharedPollNet;
  }
  worker_ = std::make_shared<worker::Worker>(std::move(wo));
  if (store->Shared()) startRelay(store);
  return {};
}

void App::startRelay(const std::shared_ptr<storage::Storage>& store) {
  App* self = this;
  auto deliver = [self](const base::ContextPtr& ctx, const storage::OutboxMsg& m) {
    return self->router_->Send(ctx, m.ChatID, chat::Message{m.Text, {}, {}});
  };
  ownerOutbox_ = std::make_shared<OutboxPump>(
      store, [](const storage::OutboxMsg& m) { return !m.ChatID.starts_with(ui::kAddressPrefix); }, deliver);
  if (ui_) {
    tabOutbox_ = std::make_shared<OutboxPump>(
        store,
        [self](const storage::OutboxMsg& m) {
          return m.ChatID.starts_with(ui::kAddressPrefix) && self->router_->HasRoute(m.ChatID);
        },
        deliver);
  }
  events::Relay::Hooks hooks;
  hooks.Approved = [self] { self->worker_->Wake(); };
  hooks.Outbox = [self] {
    self->ownerOutbox_->Wake();
    if (self->tabOutbox_) self->tabOutbox_->Wake();
  };
  relay_ = std::make_unique<events::Relay>(config_.StoreTarget(), store, events_, std::move(hooks));
}

std::string App::notice() const {
  std::lock_guard lk(noticeMu_);
  if (confinementNotice_.empty()) return modelNotice_;
  if (modelNotice_.empty()) return confinementNotice_;
  return modelNotice_ + "\n⚠️ " + confinementNotice_;
}

App::~App() {
  // Threads that call back into the application end first, here, while all of it still stands.
  if (relay_) relay_->Stop();
  if (worker_) worker_->Shutdown(std::chrono::nanoseconds::zero());
  if (updates_) updates_->Stop();
  if (router_) router_->Stop();
  replies_->Bind(nullptr);
  router_.reset();
}

base::Error App::Notify(const base::ContextPtr& ctx, int64_t taskID, const std::string& chatID,
                        const std::string& text) {
  if (viaOutbox(chatID)) {
    // Whichever process ran the task, the one that reaches the owner's chat sends it, once.
    storage::OutboxMsg m{0, taskID, chatID, text, {}};
    // Stored even when the run is being stopped: the message is what the owner is to learn.
    auto id = store_->Inner()->EnqueueOutbox(base::Background(), m);
    return id ? base::Error{} : id.error();
  }
  if (!router_) return {};
  return router_->Send(ctx, chatID, chat::Message{text, {}, {}});
}

bool App::viaOutbox(const std::string& chatID) const {
  if (!ownerOutbox_) return false;
  return !(ui_ && chatID.starts_with(ui::kAddressPrefix) && router_ && router_->HasRoute(chatID));
}

base::Error App::leadTelegram(const base::ContextPtr& ctx) {
  storage::LeaderLock lock(config_.StoreTarget(), storage::kTelegramLeaderKey);
  for (;;) {
    auto lead = lock.Acquire(ctx);
    if (!lead) return lead.error();
    base::Log("app: telegram poll started (this process leads the team's channel)");
    std::thread pump([&] { ownerOutbox_->Run(*lead, [&lock] { return lock.Confirm(); }); });
    base::Error err = tg_->Run(*lead);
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
    if (router_) router_->Stop();
    if (updates_) updates_->Stop();  // joined here: it may be logging a last failure as the program ends
    if (workerStarted) worker_->Shutdown(kRunsGrace);
    if (poolStarted) pool_->Close();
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

  if (const auto& pids = pool_->Options().Pids) {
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
  base::Error startErr = pool_->EnsureRoot(poolCtx);
  ctx->RemoveOnDone(startReg);
  if (startErr) {
    if (!ctx->Done()) return base::Err("opencode: {}", startErr);
    if (!signals->Caught()) base::Log("app: context cancelled");
    return {};
  }

  if (auto root = pool_->Root()) {
    auto [askCtx, endAsk] = base::WithTimeout(ctx, kModelQuestionLimit);
    std::string notice = opencode::CheckModels(askCtx, *root);
    endAsk();
    if (!notice.empty()) {
      base::Log("opencode: {}; {}", notice, kProviderPointer);
      std::lock_guard lk(noticeMu_);
      modelNotice_ = notice + " — " + kProviderPointer;
    }
  }

  if (!confinementNotice_.empty() && !config_.Telegram.ChatID.empty()) {
    replies_->Send(ctx, config_.Telegram.ChatID, "⚠️ " + confinementNotice_);
  }

  if (relay_) relay_->Start(ctx);
  if (tabOutbox_) tabOutboxThread = std::thread([this, ctx = ctx] { tabOutbox_->Run(ctx); });
  if (tg_) {
    tgThread = std::thread([this, &waitMu, &waitCv, &tgErr, ctx = ctx, ch = tg_] {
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
  if (auto err = worker_->ResumeInterrupted(ctx)) base::Log("app: {}", err);
  worker_->Start(ctx);
  workerStarted = true;
  base::Log("app: worker started");
  updates_->Start(ctx);

  // With the window: its event loop holds this thread until the run's context ends ("Завершить"
  // or a stop signal ends it). A Telegram error does not end the program here.
  if (ui_) {
    ui_->SetOnQuit([stop = stop] { stop(); });
    return ui_->Run(ctx);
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
