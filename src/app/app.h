#pragma once
// The application object: builds every component once (New) and runs the long-running parts (Run).
#include <memory>
#include <mutex>
#include <string>

#include "app/version.h"
#include "analyst/analyst.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/records.h"
#include "chat/router.h"
#include "config/config.h"
#include "core/core.h"
#include "app/messages.h"
#include "app/outbox.h"
#include "app/replies.h"
#include "app/update_commands.h"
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
#include "worker/worker.h"

namespace corvantis::app {

inline const base::Error ErrConfig = base::Error::New("A1: config error");
inline const base::Error ErrDBOpen = base::Error::New("A2: db open error");
inline const base::Error ErrChannelFatal = base::Error::New("A3: channel fatal error");

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) in the calling thread and so in
// every thread it starts later; App::Run takes them. Call first thing in main.
void BlockStopSignals();

class App : public worker::Notifier {
 public:
  // Made by New; empty otherwise.
  App() = default;
  // Ends the threads that call back into the application (the worker's, the router's, the
  // update check's) before anything else goes; none of them owns the application, so this never
  // runs on one of them.
  ~App() override;

  // Builds everything; the version is the build identifier. Unless headless, makeWindow makes
  // the desktop window (a build without one passes none and runs headless all the same).
  [[nodiscard]] static base::Result<std::shared_ptr<App>> New(const std::string& configPath,
                                                              const std::string& version, bool headless,
                                                              const ui::WindowFactory& makeWindow = {});
  // Starts the long-running parts and blocks until the run ends.
  [[nodiscard]] base::Error Run(const base::ContextPtr& ctx);

  [[nodiscard]] base::Error Notify(const base::ContextPtr& ctx, int64_t taskID, const std::string& chatID,
                                   const std::string& text) override;

  // The parts the owner of the application reaches: the store (every write goes through it;
  // Inner() reads), the router the chat channels attach to, the worker and the self-updater.
  const std::shared_ptr<events::Store>& Store() const { return store_; }
  const std::shared_ptr<chat::Router>& Router() const { return router_; }
  const std::shared_ptr<worker::Worker>& Worker() const { return worker_; }
  const std::shared_ptr<update::Updater>& Updater() const { return updater_; }

 private:
  // Builds the parts on the opened store; an error leaves the store for New to close.
  [[nodiscard]] base::Error assemble(const std::shared_ptr<storage::Storage>& store, opencode::SandboxMode sandboxMode,
                                     const std::string& git, const std::string& version, bool headless,
                                     const ui::WindowFactory& makeWindow);
  // A shared store: other processes' writes come in as events, and the outbox is sent from here.
  void startRelay(const std::shared_ptr<storage::Storage>& store);
  // In a team: the Telegram channel's long poll and the outbox, in whichever process holds the
  // leader lock; returns the run context's error once it ends.
  base::Error leadTelegram(const base::ContextPtr& ctx);
  // Whether the worker's notifications go through the outbox (a shared store) rather than
  // straight to the router; a tab of this window is told directly all the same.
  bool viaOutbox(const std::string& chatID) const;
  // What the greeting warns of: no model, a weak confinement.
  std::string notice() const;

  config::Config config_;
  std::shared_ptr<events::Store> store_;
  std::shared_ptr<chat::Router> router_;
  std::shared_ptr<worker::Worker> worker_;
  std::shared_ptr<telegram::Channel> tg_;
  std::shared_ptr<opencode::Pool> pool_;
  std::shared_ptr<events::Bus> events_;
  std::shared_ptr<events::LogBus> logEvents_;
  std::shared_ptr<ui::Window> ui_;                  // absent when headless
  std::shared_ptr<ui::Controller> controller_;      // absent when headless
  std::shared_ptr<update::Updater> updater_;
  std::shared_ptr<opencode::Runner> runner_;
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  std::shared_ptr<Messages> messages_;
  // Set when the confinement is weaker than it should be (no namespaces): the "/start" greeting,
  // "/status" and, once, the owner are told.
  std::string confinementNotice_;
  // Only with a shared store: the other processes' writes as events, and the outbox senders
  // (the Telegram owner's messages by the channel's leader, a tab's by its window).
  std::unique_ptr<events::Relay> relay_;
  std::shared_ptr<OutboxPump> ownerOutbox_;
  std::shared_ptr<OutboxPump> tabOutbox_;
  // Why the agents may have no model, as found at start (empty: they have one); the greeting says it.
  mutable std::mutex noticeMu_;
  std::string modelNotice_;
  std::shared_ptr<UpdateCommands> updates_;
};

}  // namespace corvantis::app
