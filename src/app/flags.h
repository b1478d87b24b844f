#pragma once
#include <string>
#include <vector>

namespace corvantis::app {

struct Flags {
  std::string config;
  bool version = false;
  bool noui = false;
  std::string migrateStore;  // a PostgreSQL URL: copy the SQLite store there and exit
};

// Parses "-name", "--name", "-name=value" and "-name value" (text flags). Parsing stops at the
// first non-flag argument or "--". Returns -1 to go on, or the exit status to end with
// (2 for an undefined flag or a bad value, 0 after -h).
int ParseFlags(const std::vector<std::string>& args, Flags& out);

std::string Usage();

}  // namespace corvantis::app
