/*
 * Checks a filled configuration, anchors its relative paths at the executable's directory, and
 * converts durations to and from text. Validate only reads the record, while ResolveExePaths
 * rewrites two paths in place.
 */
#include "config/config.h"

#include <unistd.h>

#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "base/path.h"

namespace corvantis::config {

namespace {

// An empty path stays empty, so it still reads as not set; with base "/opt/app", "data/x.db"
// becomes "/opt/app/data/x.db" and "/var/x.db" is kept.
void resolveAgainst(std::string& path, const std::string& base) {
  if (!path.empty() && path[0] != '/') path = base::JoinPath(base, path);
}

// The git hosts whose pull request API the program speaks; "none" opens no pull requests.
bool isForgeKind(std::string_view v) {
  // Blank counts as valid, so the setting may be left out.
  if (base::TrimSpace(v).empty()) return true;
  for (std::string_view k : {"none", "gitea", "forgejo", "gitlab", "github"}) {
    if (base::EqualFold(base::TrimSpace(v), k)) return true;
  }
  return false;
}

}  // namespace

base::Result<ConfigDuration> ConfigDuration::Parse(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d) return base::Fail(base::Err("{}: parse duration {}: {}", ErrInvalidFormat, base::Quote(text), d.error()));
  return ConfigDuration(*d);
}

std::string ConfigDuration::String() const { return base::FormatDuration(Duration()); }

bool LogCfg::Debug() const { return base::EqualFold(Level, "debug"); }

// Gathers every failure before returning, so one run shows all that must be corrected. Each error
// starts from a sentinel, which tells a missing field from a malformed one.
base::Error Config::Validate() const {
  std::vector<base::Error> errs;
  if (Telegram.Enabled && Telegram.Token.empty()) {
    errs.push_back(base::Err("{}: telegram.token", ErrMissingField));
  }
  if (Telegram.Enabled && Telegram.ChatID.empty()) {
    errs.push_back(base::Err("{}: telegram.chat_id", ErrMissingField));
  }
  if (Review.MaxDiffBytes < 0) {
    errs.push_back(base::Err("{}: review.max_diff_bytes (ожидается число байт больше 0)", ErrInvalidFormat));
  }
  // An empty level matches neither word and fails too, so a default must be filled in before this
  // runs.
  if (!base::EqualFold(Log.Level, "info") && !base::EqualFold(Log.Level, "debug")) {
    errs.push_back(base::Err("{}: log.level (ожидается \"info\" или \"debug\")", ErrInvalidFormat));
  }
  if (!isForgeKind(Git.Forge)) {
    errs.push_back(base::Err("{}: git.forge (ожидается none, gitea, forgejo, gitlab или github)", ErrInvalidFormat));
  }
  if (Git.ForgeFollowups < 0) {
    errs.push_back(base::Err("{}: git.forge_followups (не меньше 0)", ErrInvalidFormat));
  }
  if (OpenCode.MaxTokensPerTask < 0) {
    errs.push_back(base::Err("{}: opencode.max_tokens_per_task (не меньше 0; 0 — без лимита)", ErrInvalidFormat));
  }
  if (errs.empty()) return {};
  return base::Join(std::move(errs));
}

void Config::ResolveExePaths() {
  const std::string base = ExeDir();
  resolveAgainst(Paths.DB, base);
  resolveAgainst(Paths.Worktree, base);
}

std::string ExeDir() {
  const auto exe = base::ExecutablePath();
  if (!exe) return ".";
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/opt/app/bin" the slash is at 8 and the result is "/opt/app"; for "/bin" it is at 0,
  // where the cut would leave empty text, so the root is returned directly.
  return slash == 0 ? "/" : base::CleanPath(std::string_view(*exe).substr(0, slash));
}

}  // namespace corvantis::config
