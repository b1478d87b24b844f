// Entry point: flags, version, assembly and run. Everything else lives in app.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/flags.h"
#include "app/migrate_store.h"
#include "app/window_module.h"
#include "base/log.h"

#ifndef CORVANTIS_BUILD_ID
#define CORVANTIS_BUILD_ID ""
#endif

using namespace corvantis;

int main(int argc, char** argv) {
  // Agents run shell commands as our user: without this they could read our environment (the
  // tokens) and memory through /proc/<pid>/. Children get their own flag back on exec.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The stop signals are taken by the run from its very start on; blocked before any thread
  // starts so every thread inherits the mask (a signal that comes earlier waits for the run).
  app::BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  app::Flags flags;
  if (int code = app::ParseFlags(args, flags); code >= 0) return code;

  const std::string buildID = CORVANTIS_BUILD_ID;
  if (flags.version) {
    std::printf("corvantis-go %s\n", buildID.c_str());
    return 0;
  }

  if (!flags.migrateStore.empty()) return app::MigrateStore(flags.config, flags.migrateStore);

  // The window's library (and with it Qt) is loaded only when the window is wanted.
  ui::WindowFactory makeWindow;
#ifdef CORVANTIS_HAVE_UI
  if (!flags.noui) {
    auto loaded = app::LoadWindowModule();
    if (!loaded) {
      base::Log("app init: {}", loaded.error());
      return 1;
    }
    makeWindow = std::move(*loaded);
  }
#endif
  auto created = app::App::New(flags.config, buildID, flags.noui, makeWindow);
  if (!created) {
    base::Log("app init: {}", created.error());
    return 1;
  }
  auto& a = *created;

  // Installs a build that an earlier run downloaded and verified; this run goes on with the old code.
  if (a->Updater()) {
    if (auto err = a->Updater()->ApplyPendingSwap()) base::Log("corvantis: apply-pending-swap: {}", err);
  }

  base::Log("corvantis: запущен (version {}, build {})", app::kReleaseVersion, buildID);
  if (auto err = a->Run(base::Background())) {
    base::Log("app run: {}", err);
    return 1;
  }
  base::Log("corvantis: остановлен");
  (void)a->Store()->Close();
  return 0;
}
