#pragma once
// How one agent server's process is confined: the folders it sees and may write, its
// environment, and the bubblewrap command line or Landlock ruleset that holds it to them.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "opencode/confine.h"

namespace corvantis::opencode {

// A folder of the server's Dir the confined agents may write, as it was when the rules were
// made: a checkout made since needs a new process.
struct GrantedFolder {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What a server's confinement is made from (its options, see ServerOptions).
struct ServerSandboxSetup {
  SandboxOptions Sandbox;
  std::string Bin;
  std::string Dir;      // empty: "."
  std::string DataDir;  // its own agent-server folders; empty: the user's own
  std::string Scope;    // for the log line
  std::vector<std::string> Checkouts;
  bool CheckoutsWritable = false;
  std::vector<std::string> WithheldEnv;
  int Port = 0;  // the only port it may listen on
};

// What a start confined by ConfineServer holds.
struct ServerConfinement {
  std::string How;  // in words
  // What its agents may write in Dir; empty when it runs unconfined.
  std::optional<std::vector<GrantedFolder>> Granted;
  int Ruleset = -1;     // the Landlock ruleset the child applies; the caller closes it
  std::string TempDir;  // its private temporary folder (Landlock alone); the caller removes it
};

// Makes launch (program and arguments set) run the server confined as sb says: bubblewrap with
// Landlock for the network inside, or Landlock alone where there are no namespaces, or
// unconfined when the sandbox is off (or the system offers nothing under Auto). Fails when a
// confinement that must hold cannot be made; nothing is then left to give back.
[[nodiscard]] base::Error ConfineServer(const ServerSandboxSetup& setup, base::ProcessOptions& launch,
                                        ServerConfinement& out);

}  // namespace corvantis::opencode
