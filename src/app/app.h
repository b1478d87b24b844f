#pragma once
// The application object: builds every component once (New) and runs the long-running parts (Run).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <functional>

#include "app/version.h"
#include "analyst/analyst.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/records.h"
#include "chat/router.h"
#include "config/config.h"
#include "core/core.h"
#include "core/dispatch.h"
#include "app/outbox.h"
#include "events/bus.h"
#include "events/relay.h"
#include "events/store.h"
#include "opencode/live.h"
#include "opencode/pool.h"
#include "opencode/runner.h"
#include "storage/storage.h"
#include "telegram/telegram.h"
#include "ui/controller.h"
#include "ui/window.h"
#include "update/updater.h"
#include "worker/pull_requests.h"
#include "worker/worker.h"

namespace corvantis::app {

inline const base::Error ErrConfig = base::Error::New("A1: config error");
inline const base::Error ErrDBOpen = base::Error::New("A2: db open error");
inline const base::Error ErrChannelFatal = base::Error::New("A3: channel fatal error");

// Free chat with the "chat" agent: one agent session per chat user, kept in memory.
class FreeChat {
 public:
  FreeChat(std::shared_ptr<opencode::OpenCodeRunner> runner, std::string worktree)
      : Runner(std::move(runner)), Worktree(std::move(worktree)) {}
  [[nodiscard]] base::Result<std::string> Chat(const base::ContextPtr& ctx, const chat::UserID& user,
                                               const std::string& text);
  std::string SessionOf(const chat::UserID& user) const;

  std::shared_ptr<opencode::OpenCodeRunner> Runner;
  std::string Worktree;

 private:
  mutable std::mutex mu_;
  std::map<chat::UserID, std::string> sessions_;
};

// The dialogue's live view of a running agent, read from the live registry.
class LiveProbe : public core::LiveProber {
 public:
  explicit LiveProbe(std::shared_ptr<opencode::LiveRegistry> reg) : reg_(std::move(reg)) {}
  std::pair<std::string, bool> Probe(int64_t taskID) override;

 private:
  std::shared_ptr<opencode::LiveRegistry> reg_;
};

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

// A thread that runs body under a context of its own, derived from the one given to Start;
// Stop (and the destructor) cancel it and wait for the thread to end.
class BackgroundLoop {
 public:
  ~BackgroundLoop() { Stop(); }
  void Start(const base::ContextPtr& parent, std::function<void(const base::ContextPtr&)> body);
  void Stop();

 private:
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

std::string HelpText();

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) in the calling thread and so in
// every thread it starts later; App::Run takes them. Call first thing in main.
void BlockStopSignals();

class App : public worker::Notifier {
 public:
  // Registers the service commands and the free chat on the message path.
  App();
  // Ends the threads that call back into the application (the worker's, the router's) before
  // anything else goes; none of them owns the application, so this never runs on one of them.
  ~App() override;

  // Builds everything; the version is the build identifier. Unless headless, makeWindow makes
  // the desktop window (a build without one passes none and runs headless all the same).
  [[nodiscard]] static base::Result<std::shared_ptr<App>> New(const std::string& configPath,
                                                              const std::string& version, bool headless,
                                                              const ui::WindowFactory& makeWindow = {});
  // Starts the long-running parts and blocks until the run ends.
  [[nodiscard]] base::Error Run(const base::ContextPtr& ctx);

  // The router's handler: every message of every channel takes the one path in incoming_.
  void handleIncoming(const chat::Incoming& in);
  [[nodiscard]] base::Error Notify(const base::ContextPtr& ctx, int64_t taskID, const std::string& chatID,
                                   const std::string& text) override;

  config::Config Config;
  std::shared_ptr<events::Store> Store;  // Store->Inner() is the raw store, for readers
  std::shared_ptr<chat::Router> Router;
  std::shared_ptr<core::Core> CoreCtx;
  std::shared_ptr<worker::Worker> Worker;
  std::shared_ptr<telegram::Channel> tg;
  std::shared_ptr<opencode::Pool> pool;
  std::shared_ptr<events::Bus> Events;
  std::shared_ptr<events::LogBus> LogEvents;
  std::shared_ptr<app::FreeChat> FreeChat;
  std::shared_ptr<ui::Window> UI;                  // absent when headless
  std::shared_ptr<ui::Controller> Controller;      // absent when headless
  std::shared_ptr<update::Updater> Updater;  // the self-updater
  std::string Version;
  // How the agent servers are confined, in words (start log, "/status").
  std::string AgentConfinement;
  // Set when the confinement is weaker than it should be (no namespaces): the "/start" greeting,
  // "/status" and, once, the owner are told.
  std::string ConfinementNotice;

  // Set for tests that drive the handler without starting a run.
  void send(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text);
  void handleStatusCmd(const base::ContextPtr& ctx, const chat::UserID& user);
  // "Расход за сегодня: …" and "За 7 дней: …" over all tasks, each after a line break; empty
  // when the store cannot tell.
  std::string spendingLines(const base::ContextPtr& ctx) const;
  void statusReply(const base::ContextPtr& ctx, const chat::UserID& user);
  // "Задачи в работе:" and a line per task of the user not yet handed back (in dialogue,
  // waiting for the worker or running), oldest first; empty when there is none or the store
  // cannot tell.
  std::string tasksInFlight(const base::ContextPtr& ctx, const chat::UserID& user) const;
  // The workers the store has seen, for "/status"; empty when there are none.
  std::string workersSeen(const base::ContextPtr& ctx) const;
  void handleUpdateCmd(const base::ContextPtr& ctx, const chat::UserID& user);
  // Starts the periodic update check under ctx (returns at once); autoCheckOnce is one round.
  void startAutoCheck(const base::ContextPtr& ctx);
  void autoCheckOnce(const base::ContextPtr& ctx);
  void freeChatReply(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text);

 private:
  // In a team: the Telegram channel's long poll and the outbox, in whichever process holds the
  // leader lock; returns the run context's error once it ends.
  base::Error leadTelegram(const base::ContextPtr& ctx);
  // Whether the worker's notifications go through the outbox (a shared store) rather than
  // straight to the router; a tab of this window is told directly all the same.
  bool viaOutbox(const std::string& chatID) const;

  std::shared_ptr<opencode::Runner> runner_;
  // Only with a shared store: the other processes' writes as events, and the outbox senders
  // (the Telegram owner's messages by the channel's leader, a tab's by its window).
  std::unique_ptr<events::Relay> relay_;
  std::shared_ptr<OutboxPump> ownerOutbox_;
  std::shared_ptr<OutboxPump> tabOutbox_;
  std::shared_ptr<opencode::LiveRegistry> live_;
  core::Dispatcher incoming_;
  // Why the agents may have no model, as found at start (empty: they have one); the greeting says it.
  mutable std::mutex noticeMu_;
  std::string modelNotice_;
  // Last member: ends before anything the check uses goes away.
  BackgroundLoop autoCheck_;
};

}  // namespace corvantis::app
