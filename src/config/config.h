#pragma once
// The configuration record: one YAML file, environment references inside it, built-in
// defaults and environment overrides, read once at start.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::config {

inline const base::Error ErrFileNotFound = base::Error::New("config: file not found");
inline const base::Error ErrInvalidFormat = base::Error::New("config: invalid format");
inline const base::Error ErrMissingField = base::Error::New("config: missing required field");

// A length of time kept as nanoseconds and written as duration text ("90s", "1m30s", "1.5h").
// The class carries a longer name so that it can offer the accessor Duration(); everybody
// else names it through the alias below.
class ConfigDuration {
 public:
  constexpr ConfigDuration() = default;
  constexpr ConfigDuration(std::chrono::nanoseconds d) : ns_(d.count()) {}  // NOLINT: implicit on purpose

  // Parses duration text; an empty or malformed text is an ErrInvalidFormat error.
  [[nodiscard]] static base::Result<ConfigDuration> Parse(std::string_view text);

  std::chrono::nanoseconds Duration() const { return std::chrono::nanoseconds(ns_); }
  int64_t Nanoseconds() const { return ns_; }
  // Compact text: 1h0m0s, 5m0s, 2s.
  std::string String() const;

  friend bool operator==(ConfigDuration, ConfigDuration) = default;

 private:
  int64_t ns_ = 0;
};
using Duration = ConfigDuration;

struct TelegramCfg {
  bool Enabled = false;
  std::string Token;   // secret
  std::string ChatID;
  std::string APIURL;  // Bot API base address
};

struct ServeCfg {
  bool Enabled = false;
  std::string URL;
  std::string Hostname;
  int Port = 0;
  std::string Password;  // secret
};

struct OpenCodeCfg {
  std::string Bin;
  std::string DBPath;
  Duration HardTimeout;
  Duration IdleTimeout;
  Duration PollMs;
  double MaxCostPerTask = 0;  // dollars a task's run may spend; 0: no limit
  int MaxTokensPerTask = 0;   // tokens (in and out) a task's run may spend; 0: no limit
  std::string Sandbox;       // auto | required | off: how the agent servers are confined
  std::string SandboxPaths;  // further folders agents may read and write, ':'-separated
  std::string SandboxEnv;    // further environment names agents get, ','- or ':'-separated ("NAME_*": a prefix)
  ServeCfg Serve;
};

struct GitCfg {
  std::string BaseURL;
  std::string Token;  // secret
  std::string Forge;     // none, gitea (also forgejo), gitlab, github: where pull requests are opened
  std::string ForgeAPIURL;  // empty: derived from BaseURL
  Duration ForgeTimeout;    // limit of one request to the host's API
  Duration ForgePoll;       // how often open requests are read for review comments; 0: never
  int ForgeFollowups = 0;   // follow-up runs one task makes for review comments, at most
};

struct ReviewCfg {
  int MaxDiffBytes = 0;  // diff text in a review prompt, at most
};

// One check a repository's change must pass: a shell command run in its checkout.
struct CheckDef {
  std::string Name;  // as shown; the command itself when not named
  std::string Run;
  Duration Timeout;  // zero: checks.timeout
  friend bool operator==(const CheckDef&, const CheckDef&) = default;
};

struct ChecksCfg {
  Duration Timeout;  // one check's deadline unless it names its own
};

// Settings of one repository (`repos.<name>`).
struct RepoCfg {
  // Given: these checks replace the repository's own `.corvantis.yml` list (empty: none run).
  std::optional<std::vector<CheckDef>> Checks;
};

struct ChatCfg {
  Duration PollInterval;
};

struct PathsCfg {
  std::string Worktree;
  std::string DB;
};

// The store shared by a team: a PostgreSQL URL; empty keeps the SQLite file of paths.db.
struct StorageCfg {
  std::string URL;  // secret: may carry the password
};

struct UpdateCfg {
  bool Enabled = false;
  std::string BaseURL;
  std::string Token;  // secret
  std::string Package;
  Duration CheckInterval;
  std::string Owner;      // account that owns the package in the registry
  std::string PublicKey;  // base64 raw Ed25519 key; when set, builds must carry a valid signature
};

struct LogCfg {
  std::string Level;
  // True exactly when Level is "debug" in any letter case.
  bool Debug() const;
};

struct Config {
  TelegramCfg Telegram;
  OpenCodeCfg OpenCode;
  GitCfg Git;
  ReviewCfg Review;
  ChecksCfg Checks;
  ChatCfg Chat;
  PathsCfg Paths;
  StorageCfg Storage;
  UpdateCfg Update;
  LogCfg Log;
  // By repository name; only repositories the file names.
  std::map<std::string, RepoCfg> Repos;

  // Names of the environment variables that hold secrets: the overrides of the secret keys and
  // every variable the file's secret values were read from. Sorted, no repeats. Filled by Load.
  std::vector<std::string> SecretEnv;

  // All failed checks, one per line, each sentinel matchable; empty when everything passes.
  [[nodiscard]] base::Error Validate() const;
  // Makes relative Paths.DB and Paths.Worktree absolute against ExeDir().
  void ResolveExePaths();
  // Where the store is: Storage.URL when set, else the file Paths.DB.
  const std::string& StoreTarget() const { return Storage.URL.empty() ? Paths.DB : Storage.URL; }
};

// Finds, reads, expands, decodes, defaults, overrides and validates. An empty path searches
// the executable's directory, then the current directory, for config.yaml.
[[nodiscard]] base::Result<Config> Load(std::string_view path);

// What a file that sets nothing gets, without the environment: the one source of every default.
const Config& Defaults();

// The directory holding the running executable; "." when it cannot be determined.
std::string ExeDir();

}  // namespace corvantis::config
