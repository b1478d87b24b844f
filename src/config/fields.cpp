/*
 * Ties dotted configuration keys to typed places inside a Config and reads text into them. The
 * defaults and environment passes go through walk and setFromText, so they share one visiting
 * order and one set of reading rules. Order of calls matters: presetDefaults comes before the file
 * is decoded, applyDefaults after it, and applyEnvOverrides last, which lets the environment win
 * over both the file and the defaults. The table is constant; what changes is the Config the
 * caller passes in.
 */
#include "config/fields.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/format.h"

namespace corvantis::config {

namespace {

// Reaches a leaf through a path of member pointers: leafAt<&Config::OpenCode, &OpenCodeCfg::Serve,
// &ServeCfg::Port> is cfg.OpenCode.Serve.Port.
template <auto... Path>
LeafRef leafAt(Config& cfg) {
  // The fold expands to ((cfg .* A) .* B) .* C, and the address taken picks the LeafRef
  // alternative by the member's type. A member type without a matching pointer in LeafRef does not
  // compile. The pointer refers into cfg, so it must not outlive that record.
  return &(cfg .* ... .* Path);
}

// A default must be text that setFromText can read for that leaf, because both default passes
// discard its result. telegram.enabled has no default here: applyDefaults would see a false from
// the file as zero and turn it back on, so load.cpp presets true before decoding instead.
const Field kFields[] = {
    {"telegram.enabled", "", "", leafAt<&Config::Telegram, &TelegramCfg::Enabled>},
    {"telegram.token", "", "TG_TOKEN", leafAt<&Config::Telegram, &TelegramCfg::Token>},
    {"telegram.chat_id", "", "TG_CHAT_ID", leafAt<&Config::Telegram, &TelegramCfg::ChatID>},
    {"telegram.api_url", "https://api.telegram.org", "TG_API_URL",
     leafAt<&Config::Telegram, &TelegramCfg::APIURL>},
    {"opencode.bin", "opencode", "", leafAt<&Config::OpenCode, &OpenCodeCfg::Bin>},
    {"opencode.db_path", "", "", leafAt<&Config::OpenCode, &OpenCodeCfg::DBPath>},
    {"opencode.hard_timeout", "20m", "", leafAt<&Config::OpenCode, &OpenCodeCfg::HardTimeout>},
    {"opencode.idle_timeout", "5m", "", leafAt<&Config::OpenCode, &OpenCodeCfg::IdleTimeout>},
    {"opencode.poll_ms", "2s", "", leafAt<&Config::OpenCode, &OpenCodeCfg::PollMs>},
    {"opencode.max_cost_per_task", "", "", leafAt<&Config::OpenCode, &OpenCodeCfg::MaxCostPerTask>},
    {"opencode.max_tokens_per_task", "", "", leafAt<&Config::OpenCode, &OpenCodeCfg::MaxTokensPerTask>},
    {"opencode.sandbox", "auto", "", leafAt<&Config::OpenCode, &OpenCodeCfg::Sandbox>},
    {"opencode.sandbox_paths", "", "", leafAt<&Config::OpenCode, &OpenCodeCfg::SandboxPaths>},
    {"opencode.sandbox_env", "", "", leafAt<&Config::OpenCode, &OpenCodeCfg::SandboxEnv>},
    {"opencode.serve.enabled", "false", "",
     leafAt<&Config::OpenCode, &OpenCodeCfg::Serve, &ServeCfg::Enabled>},
    {"opencode.serve.url", "", "OPENCODE_SERVE_URL",
     leafAt<&Config::OpenCode, &OpenCodeCfg::Serve, &ServeCfg::URL>},
    {"opencode.serve.hostname", "127.0.0.1", "",
     leafAt<&Config::OpenCode, &OpenCodeCfg::Serve, &ServeCfg::Hostname>},
    {"opencode.serve.port", "4096", "", leafAt<&Config::OpenCode, &OpenCodeCfg::Serve, &ServeCfg::Port>},
    {"opencode.serve.password", "", "OPENCODE_SERVE_PASSWORD",
     leafAt<&Config::OpenCode, &OpenCodeCfg::Serve, &ServeCfg::Password>},
    {"git.base_url", "", "GIT_BASE_URL", leafAt<&Config::Git, &GitCfg::BaseURL>},
    {"git.token", "", "GIT_TOKEN", leafAt<&Config::Git, &GitCfg::Token>},
    {"git.forge", "none", "", leafAt<&Config::Git, &GitCfg::Forge>},
    {"git.forge_api_url", "", "", leafAt<&Config::Git, &GitCfg::ForgeAPIURL>},
    {"git.forge_timeout", "30s", "", leafAt<&Config::Git, &GitCfg::ForgeTimeout>},
    {"git.forge_poll", "2m", "", leafAt<&Config::Git, &GitCfg::ForgePoll>, true},
    {"git.forge_followups", "5", "", leafAt<&Config::Git, &GitCfg::ForgeFollowups>, true},
    {"review.max_diff_bytes", "262144", "REVIEW_MAX_DIFF_BYTES",
     leafAt<&Config::Review, &ReviewCfg::MaxDiffBytes>},
    {"checks.timeout", "10m", "", leafAt<&Config::Checks, &ChecksCfg::Timeout>},
    {"chat.poll_interval", "30s", "", leafAt<&Config::Chat, &ChatCfg::PollInterval>},
    {"paths.worktree", "./worktrees", "", leafAt<&Config::Paths, &PathsCfg::Worktree>},
    {"paths.db", "./corvantis.db", "CORVANTIS_DB", leafAt<&Config::Paths, &PathsCfg::DB>},
    {"storage.url", "", "CORVANTIS_DB_URL", leafAt<&Config::Storage, &StorageCfg::URL>},
    {"worker.name", "", "", leafAt<&Config::Worker, &WorkerCfg::Name>},
    {"worker.slots", "2", "", leafAt<&Config::Worker, &WorkerCfg::Slots>, true},
    {"worker.lease", "60s", "", leafAt<&Config::Worker, &WorkerCfg::Lease>},
    {"update.enabled", "false", "", leafAt<&Config::Update, &UpdateCfg::Enabled>},
    {"update.base_url", "", "UPDATE_BASE_URL", leafAt<&Config::Update, &UpdateCfg::BaseURL>},
    {"update.token", "", "UPDATE_TOKEN", leafAt<&Config::Update, &UpdateCfg::Token>},
    {"update.package", "corvantis", "", leafAt<&Config::Update, &UpdateCfg::Package>},
    {"update.check_interval", "24h", "", leafAt<&Config::Update, &UpdateCfg::CheckInterval>},
    {"update.owner", "brindlow", "UPDATE_OWNER", leafAt<&Config::Update, &UpdateCfg::Owner>},
    {"update.public_key", "", "UPDATE_PUBLIC_KEY", leafAt<&Config::Update, &UpdateCfg::PublicKey>},
    {"log.level", "info", "", leafAt<&Config::Log, &LogCfg::Level>},
};

// Joins several lambdas into one callable for std::visit, which picks one by the pointer type. An
// alternative of LeafRef left without a lambda is a compile error, so a new leaf type cannot be
// forgotten.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Matches whole spellings exactly and leaves *out alone when none fits. This is narrower than the
// file's reading: "yes" works in YAML, which decodes booleans through yaml-cpp, but is refused
// here.
bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The comma expression stores false as the value and returns true, because the text was
    // understood.
    if (s == f) return *out = false, true;
  }
  return false;
}

// A decimal integer with an optional sign, nothing else around it.
bool parseDecimal(std::string_view s, int* out) {
  // std::from_chars takes a minus but no plus, so a leading plus is dropped first: "+5" is read as
  // "5".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character that does not fit, so the end has to be checked: "12x"
  // stops after 12 and is refused. A number too large for int comes back through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// A finite decimal number that is not negative (an amount of dollars), nothing around it.
bool parseAmount(std::string_view s, double* out) {
  // The minus is refused here because from_chars would accept it; even "-0" fails.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // With the fixed format "1e3" stops at the e and fails the end check. from_chars also reads
  // "inf" and "nan", which is why isfinite is needed.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

std::span<const Field> fieldTable() { return kFields; }

// The action has no way to end the walk early. One that wants to stop after a failure has to
// remember it and return at once on the remaining leaves, as decodeYAML does.
void walk(Config& cfg, const std::function<void(const Field&, LeafRef)>& action) {
  for (const Field& f : kFields) action(f, f.leaf(cfg));
}

bool setFromText(LeafRef leaf, std::string_view text) {
  return std::visit(Overloaded{
                        [&](std::string* p) {
                          *p = std::string(text);
                          return true;
                        },
                        [&](Duration* p) {
                          // The reason for a failed parse is dropped here; decodeLeaf parses
                          // durations itself in order to keep it.
                          auto d = Duration::Parse(text);
                          if (!d) return false;
                          *p = *d;
                          return true;
                        },
                        [&](int* p) { return parseDecimal(text, p); },
                        [&](bool* p) { return parseBool(text, p); },
                        [&](double* p) { return parseAmount(text, p); },
                    },
                    leaf);
}

// Zero cannot be told apart from "not set". A port of 0 in the file therefore becomes 4096 in
// applyDefaults, while worker.slots, marked zeroIsValue, keeps its 0.
bool isZero(LeafRef leaf) {
  return std::visit(Overloaded{
                        [](std::string* p) { return p->empty(); },
                        [](Duration* p) { return p->Nanoseconds() == 0; },
                        [](int* p) { return *p == 0; },
                        [](bool* p) { return !*p; },
                        [](double* p) { return *p == 0; },
                    },
                    leaf);
}

// Overwrites without looking at the present value, so calling it after decoding would discard what
// the file said.
void presetDefaults(Config& cfg) {
  walk(cfg, [](const Field& f, LeafRef leaf) {
    if (f.zeroIsValue && !f.def.empty()) (void)setFromText(leaf, f.def);
  });
}

void applyDefaults(Config& cfg) {
  walk(cfg, [](const Field& f, LeafRef leaf) {
    // A default that cannot be read leaves the field as it is.
    if (!f.zeroIsValue && !f.def.empty() && isZero(leaf)) (void)setFromText(leaf, f.def);
  });
}

base::Error applyEnvOverrides(Config& cfg) {
  // Failures are collected instead of ending the walk, so one start reports all unreadable
  // variables together.
  std::vector<base::Error> errs;
  walk(cfg, [&](const Field& f, LeafRef leaf) {
    if (f.env.empty()) return;
    // getenv needs a terminated string, hence the copy of the view. A variable that is set but
    // empty counts as unset and cannot blank a value.
    const char* v = std::getenv(std::string(f.env).c_str());
    // A value the environment gives is held to the same reading as the file's.
    if (v != nullptr && *v != '\0' && !setFromText(leaf, v)) {
      // String leaves accept whatever text they get, so the value quoted here belongs to a
      // duration, integer, boolean or amount.
      errs.push_back(base::Err("{}: {}={}: cannot read it as the value of {}", ErrInvalidFormat, f.env,
                               base::Quote(v), f.key));
    }
  });
  return base::Join(std::move(errs));
}

}  // namespace corvantis::config
