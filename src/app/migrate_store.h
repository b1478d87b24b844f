#pragma once
// `corvantis -migrate-store URL`: the move of a one-machine store to a team's PostgreSQL.
#include <string>

namespace corvantis::app {

// Copies the SQLite store named by the configuration (paths.db) into the empty PostgreSQL store
// at url and reports what was copied. The exit status: 0 after a copy, 1 otherwise.
int MigrateStore(const std::string& configPath, const std::string& url);

}  // namespace corvantis::app
