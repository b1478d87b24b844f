// Assembly of every component (New) and the run with its stop rules (Run).
#include "app/app.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "agents/agents.h"
#include "base/log.h"
#include "events/log.h"

namespace corvantis::app {

namespace {

// Wakes a poll() from other threads: the context's end or the Telegram channel's end.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

// The worker reports through the application without owning it.
class weakNotifier : public worker::Notifier {
 public:
  explicit weakNotifier(std::weak_ptr<App> app) : app_(std::move(app)) {}
  base::Error Notify(const base::ContextPtr& ctx, int64_t taskID, const std::string& chatID,
                     const std::string& text) override {
    if (auto a = app_.lock()) return a->Notify(ctx, taskID, chatID, text);
    return {};
  }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace

base::Result<std::shared_ptr<App>> App::New(const std::string& configPath, const std::string& version,
                                             bool headless) {
  auto cfg = config::Load(configPath);
  if (!cfg) return base::Fail(base::Errorf("%w: %v", ErrConfig, cfg.error()));
  cfg->ResolveExePaths();

  const std::string& worktree = cfg->Paths.Worktree;
  if (!worktree.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(worktree, ec);
    if (ec) {
      return base::Fail(base::Errorf("app: создать каталог worktree %s: %w", worktree,
                                     base::Error::New(ec.message())));
    }
    std::filesystem::permissions(worktree, std::filesystem::perms(0755), ec);
  }
  if (auto err = agents::EnsureAgentsDir(worktree)) return base::Fail(base::Errorf("%w: %v", ErrConfig, err));

  auto store = storage::Open(base::Background(), cfg->Paths.DB);
  if (!store) return base::Fail(base::Errorf("%w: %v", ErrDBOpen, store.error()));
  base::Logf("app: db opened %s", cfg->Paths.DB);

  auto a = std::make_shared<App>();
  a->Version = version;

  opencode::PoolOptions po;
  po.Bin = cfg->OpenCode.Bin;
  po.DBPath = cfg->OpenCode.DBPath;
  po.Host = cfg->OpenCode.Serve.Hostname.empty() ? "127.0.0.1" : cfg->OpenCode.Serve.Hostname;
  po.BasePort = cfg->OpenCode.Serve.Port == 0 ? 4096 : cfg->OpenCode.Serve.Port;
  po.Password = cfg->OpenCode.Serve.Password;
  po.RootDir = worktree;
  a->pool = opencode::NewPool(po);

  a->runner_ = std::make_shared<opencode::Runner>();
  a->runner_->Pool = a->pool;
  a->runner_->IdleTimeout = cfg->OpenCode.IdleTimeout.Duration();
  a->runner_->HardTimeout = cfg->OpenCode.HardTimeout.Duration();
  a->runner_->PollInterval = cfg->OpenCode.PollMs.Duration();
  a->runner_->Debug = cfg->Log.Debug();
  const std::shared_ptr<opencode::OpenCodeRunner> runner = a->runner_;

  auto analyst = std::make_shared<analyst::Analyst>(runner, worktree, "analyst");

  auto core = std::make_shared<core::Core>();
  core->Store = *store;
  core->Decide = analyst;
  core->MaxTurns = 15;
  core->MaxConfirmCycles = 3;
  core->MaxQuestionsPerTurn = 5;

  a->live_ = opencode::NewLiveRegistry();
  a->Config = *cfg;
  a->Store = *store;
  a->CoreCtx = core;

  a->Events = std::make_shared<events::Bus>(256);
  a->LogEvents = events::NewLogBus(1024);
  auto writer = events::NewLogWriter(a->LogEvents->Inner());
  base::SetLogOutput(base::FanOut({base::StderrOutput(), std::shared_ptr<base::LogOutput>(writer)}));

  core->Events = a->Events;
  analyst->SetEvents(a->Events);

  std::weak_ptr<App> weak = a;
  auto router = chat::NewRouter([weak](chat::Incoming in) {
    if (auto self = weak.lock()) self->handleIncoming(in);
  });

  if (!headless) {
    // No desktop window in this build: the program works through its chat channels alone.
    base::Logf("app: окно недоступно в этой сборке — работаю без окна");
  }

  if (a->Config.Telegram.Enabled) {
    a->tg = telegram::New(a->Config.Telegram.Token, a->Config.Telegram.ChatID,
                                 a->Config.Chat.PollInterval.Duration(), a->Config.Telegram.APIURL);
    if (auto err = router->Attach(a->tg)) {
      (void)a->Store->Close();
      return base::Fail(base::Errorf("attach telegram: %w", err));
    }
  }

  a->Router = router;
  auto w = std::make_shared<worker::Worker>();
  w->Store = a->Store;
  w->Runner = runner;
  w->Worktree = worktree;
  w->Agent = "dev";
  w->Interval = std::chrono::seconds(5);
  w->MaxJobs = 2;
  w->GitBaseURL = a->Config.Git.BaseURL;
  w->GitToken = a->Config.Git.Token;
  w->Live = a->live_;
  w->Notify = std::make_shared<weakNotifier>(weak);
  w->Events = a->Events;
  a->Worker = w;

  a->FreeChat = std::make_shared<app::FreeChat>(runner, worktree);
  core->Live = std::make_shared<liveProbe>(a->live_);

  auto updater = std::make_shared<update::Updater>();
  updater->BaseURL = a->Config.Update.BaseURL;
  updater->Owner = a->Config.Update.Owner;
  updater->Package = a->Config.Update.Package;
  updater->Token = a->Config.Update.Token;
  updater->CurrentVersion = version;
  updater->PublicKey = a->Config.Update.PublicKey;
  a->Updater = updater;
  return a;
}

base::Error App::Run(const base::ContextPtr& parent) {
  auto [ctx, stop] = base::WithCancel(parent);
  bool poolStarted = false;
  // Room for the channel's one final error, so the polling thread never waits on it.
  std::mutex tgMu;
  std::optional<base::Error> tgErr;
  std::thread tgThread;
  // Every way out: the agent servers stop first, then the run's context ends, which ends the
  // worker, its task runs and the Telegram polling.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&, stop = stop] {
    if (poolStarted) pool->Close();
    stop();
    autoCheck_.Stop();  // joined here: it may be logging a last failure as the program ends
    if (tgThread.joinable()) tgThread.join();
  }};

  if (ctx->Done()) {
    base::Logf("app: context already cancelled, skipped start");
    return {};
  }

  poolStarted = true;
  if (auto err = pool->EnsureRoot(ctx)) return base::Errorf("opencode: %w", err);

  auto wake = std::make_shared<Wakeup>();
  if (tg) {
    tgThread = std::thread([&tgMu, &tgErr, wake, ctx = ctx, ch = tg] {
      base::Logf("app: telegram poll started");
      base::Error err = ch->Run(ctx);
      {
        std::lock_guard lk(tgMu);
        tgErr = err;
      }
      wake->Signal();
    });
  }

  Worker->Start(ctx);
  base::Logf("app: worker started");
  startAutoCheck(ctx);

  // Headless: wait for a signal, the context's end or the Telegram channel's end.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } sfdCloser{sfd};
  uint64_t reg = ctx->OnDone([wake] { wake->Signal(); });
  struct Unreg {
    base::ContextPtr c;
    uint64_t id;
    ~Unreg() {
      if (id) c->RemoveOnDone(id);
    }
  } unreg{ctx, reg};

  for (;;) {
    {
      std::lock_guard lk(tgMu);
      if (tgErr) {
        base::Error err = *tgErr;
        if (err && !base::Is(err, base::ErrCanceled) && !base::Is(err, base::ErrDeadlineExceeded))
          return base::Errorf("%w: %v", ErrChannelFatal, err);
        return {};
      }
    }
    if (ctx->Done()) {
      base::Logf("app: context cancelled");
      return {};
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("app: poll: %s", std::string(strerror(errno)));
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (::read(sfd, &si, sizeof si) == sizeof si) {
        base::Logf("app: signal %s — shutting down", signalName(static_cast<int>(si.ssi_signo)));
        stop();
        return {};
      }
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wake->fd(), &v, sizeof v);
    }
  }
}

}  // namespace corvantis::app
