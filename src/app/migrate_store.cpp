/*
 * Runs a one-shot move of the store: loads the configuration, resolves its paths, copies the
 * SQLite file into the database at url and logs a count per table. A failed load or copy is logged
 * and ends in exit status 1.
 */
#include "app/migrate_store.h"

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "storage/storage.h"

namespace corvantis::app {

int MigrateStore(const std::string& configPath, const std::string& url) {
  auto cfg = config::Load(configPath);
  if (!cfg) {
    base::Log("corvantis: перенос хранилища: {}", cfg.error());
    return 1;
  }
  cfg->ResolveExePaths();
  // The url may carry a password, so the log lines name the target in this form; only CopyStore
  // gets the raw one.
  const std::string shown = storage::RedactURL(url);
  base::Log("corvantis: перенос хранилища {} → {}", cfg->Paths.DB, shown);
  auto counts = storage::CopyStore(base::Background(), cfg->Paths.DB, url);
  if (!counts) {
    base::Log("corvantis: перенос хранилища: {}", counts.error());
    return 1;
  }
  for (const auto& [table, n] : *counts) base::Log("corvantis: перенесено {}: {}", table, n);
  base::Log("corvantis: хранилище перенесено; укажите storage.url: {}", shown);
  return 0;
}

}  // namespace corvantis::app
