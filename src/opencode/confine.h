#pragma once
// What every confined child of ours shares, an agent server or a repository's check: how it is
// confined, its environment by allow-list and the system part of the folders it sees.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/sandbox.h"

namespace corvantis::opencode {

// Our own secrets' variables: an agent or a check runs whatever shell commands it likes, so a
// confined child never inherits these, whatever the configuration says.
inline constexpr std::string_view kWithheldAlways[] = {"GIT_TOKEN", "OPENCODE_SERVE_PASSWORD", "TG_TOKEN",
                                                       "UPDATE_TOKEN"};

// How the agent servers we start, and the checks run beside them, are confined (base/sandbox.h).
enum class SandboxMode {
  Off,       // not at all
  Auto,      // with what the system offers; without, when it offers nothing
  Required,  // a child that cannot be confined is not started
};

struct SandboxOptions {
  SandboxMode Mode = SandboxMode::Off;
  // The bubblewrap program (base::FindBubblewrap, once at start); empty: the system offers no
  // namespaces, and Landlock alone confines.
  std::string Bwrap;
  // Why there is no bubblewrap (for the error of Required).
  std::string NoNamespaces;
  // Further folders the server may read and write.
  std::vector<std::string> Writable;
  // Names of our environment a confined child gets beside the usual ones (PATH, HOME, locale;
  // for a server also the agent server's and the model provider's variables); "NAME_*" stands
  // for a prefix.
  std::vector<std::string> PassEnv;
  // Given to the confined child on top of its environment (the user's git identity: the user's
  // git configuration itself stays out of its reach).
  std::vector<std::pair<std::string, std::string>> Env;
};

// Parses "auto", "required" or "off".
[[nodiscard]] base::Result<SandboxMode> ParseSandboxMode(std::string_view text);

// The environment names a confined server gets (see SandboxOptions::PassEnv); never our
// secrets nor a way to the user's agents, bus or display.
bool PassesToAgents(std::string_view name, const std::vector<std::string>& extra);
// The fewer a repository's check gets: no model provider's keys, which its code has no use for.
bool PassesToChecks(std::string_view name, const std::vector<std::string>& extra);

// The names to leave out of a child's environment (kWithheldAlways and extra), sorted, no repeats.
std::vector<std::string> WithheldNames(const std::vector<std::string>& extra);

enum class EnvFor { Agents, Checks };
// Our environment by allow-list for a confined child, then the git identity of sb and a git
// that reads no user configuration. Names in skip (set by the caller) and withheld ones stay out.
std::vector<std::pair<std::string, std::string>> ConfinedEnv(const SandboxOptions& sb,
                                                             const std::vector<std::string>& withheld,
                                                             const std::set<std::string>& skip, EnvFor who);

// A namespace view holding the system's folders read-only (and the resolver's file where the
// system keeps it elsewhere), with dir as the working directory.
base::NamespaceView SystemView(const std::string& dir);

// The system's folders every program reads, for Landlock alone (no namespaces).
std::vector<std::string> SystemReadable();

// Whether inner lies below outer, by their names alone (links are not resolved).
bool Within(const std::string& outer, const std::string& inner);

// What a confined command holds while it runs; released when it goes.
class ConfinedCommand {
 public:
  ConfinedCommand() = default;
  ~ConfinedCommand();
  ConfinedCommand(const ConfinedCommand&) = delete;
  ConfinedCommand& operator=(const ConfinedCommand&) = delete;
  // How it is confined, in words.
  const std::string& How() const { return how_; }

 private:
  friend base::Error ConfineCommand(const SandboxOptions&, const std::vector<std::string>&, const std::string&,
                                    base::ProcessOptions&, ConfinedCommand&);
  int ruleset_ = -1;
  std::string tempDir_;
  std::string how_;
};

// Makes launch (program and arguments set) run confined as the task's dev server is: in
// namespaces of its own (bubblewrap) seeing the system read-only and dir, its working directory,
// the only folder it may write; a private /tmp (also its HOME) and /dev, its own PIDs, so that
// killing it ends all it started; the environment by allow-list, never our secrets. Without
// namespaces, Landlock alone; with sandbox off, unconfined but without our secrets. held keeps
// what the command needs until it has ended.
[[nodiscard]] base::Error ConfineCommand(const SandboxOptions& sb, const std::vector<std::string>& withheld,
                                         const std::string& dir, base::ProcessOptions& launch, ConfinedCommand& held);

}  // namespace corvantis::opencode
