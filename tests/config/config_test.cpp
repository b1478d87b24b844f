/*
 * Exercises loading of the configuration from start to finish: finding the file, reading it within
 * limits, expanding environment references, decoding YAML, filling in defaults, applying override
 * variables and validating. Most cases write a small YAML text to a temporary directory, call Load
 * and compare either the fields or the exact error message. The process environment, the current
 * directory and the directory of the test binary are shared state, so the tests set them up
 * explicitly before loading.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <variant>

#include "config/config.h"
#include "config/env_guard.h"
#include "config/fields.h"
#include "forge/forge.h"
#include "opencode/pool.h"
#include "opencode/server.h"
#include "worker/options.h"

namespace corvantis::config {
namespace {

using namespace std::chrono_literals;
using base::Is;

// Variables the loader reads; cleared so the machine's environment cannot leak into a test.
const char* const kOverrideVars[] = {"TG_TOKEN",      "TG_CHAT_ID",     "TG_API_URL",
                                     "OPENCODE_SERVE_URL", "OPENCODE_SERVE_PASSWORD",
                                     "GIT_BASE_URL",  "GIT_TOKEN",      "CORVANTIS_DB",
                                     "UPDATE_BASE_URL", "UPDATE_TOKEN", "REVIEW_MAX_DIFF_BYTES"};

// Fixture for tests that call Load. The listed override variables are unset before each test body,
// so a value found in a field comes from the file, from a default or from a variable the test set
// itself.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kOverrideVars) env.Unset(v);
  }
  // Loads a config.yaml holding text from the temporary directory.
  base::Result<Config> LoadText(const std::string& text) { return Load(dir.Write("config.yaml", text)); }

  testing::EnvGuard env;
  testing::TempDir dir;
};

// Telegram is on by default and then requires a token and a chat id, so texts that are not about
// Telegram add this section to pass validation.
const char* kNoTelegram = "telegram:\n  enabled: false\n";

// Whoever can put a FIFO, a device or a huge file where the configuration is read must not be
// able to hang the start or fill the memory.
TEST_F(ConfigTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const std::string fifo = dir.String() + "/fifo.yaml";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a loader that simply opened the path would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.String() + "/zero.yaml";
  // The link itself is harmless to look at; what counts is its target, a device that never reaches
  // end of file.
  std::filesystem::create_symlink("/dev/zero", zero);
  // The filler alone is 1048576 bytes, so the YAML in front of it pushes the file over the limit.
  const std::string big = dir.Write("big.yaml", "log:\n  level: info\n" + std::string(1 << 20, '#'));
  for (auto [path, why] : {std::pair{fifo, "не обычный файл"}, std::pair{zero, "не обычный файл"},
                           std::pair{big, "больше 1048576 байт"}}) {
    auto cfg = Load(path);
    ASSERT_FALSE(cfg) << path;
    EXPECT_TRUE(Is(cfg.error(), ErrInvalidFormat));
    EXPECT_EQ(cfg.error().Message(), "config: invalid format: read " + path + ": " + why);
  }
  // Exactly the limit still loads.
  const std::string edge = std::string(kNoTelegram) + "\n";
  // The YAML takes 28 bytes, so 1048548 '#' characters bring the file to exactly 1048576 bytes.
  // The extra newline in edge puts the filler on its own line as one long comment.
  auto cfg = Load(dir.Write("edge.yaml", edge + std::string((1 << 20) - edge.size(), '#')));
  EXPECT_TRUE(cfg) << cfg.error().Message();
}

// Components built without a configuration (tools, tests) fall back on the values the
// configuration gives, and a file that sets nothing gets exactly those.
TEST_F(ConfigTest, ComponentDefaultsAreTheConfigurations) {
  const Config& def = Defaults();
  EXPECT_EQ(opencode::ServerOptions{}.Host, def.OpenCode.Serve.Hostname);
  EXPECT_EQ(opencode::ServerOptions{}.Port, def.OpenCode.Serve.Port);
  EXPECT_EQ(opencode::PoolOptions{}.Host, def.OpenCode.Serve.Hostname);
  EXPECT_EQ(opencode::PoolOptions{}.BasePort, def.OpenCode.Serve.Port);
  EXPECT_EQ(forge::Options{}.Timeout, def.Git.ForgeTimeout.Duration());
  EXPECT_EQ(worker::Options{}.ReviewMaxDiffBytes, def.Review.MaxDiffBytes);

  auto cfg = LoadText(kNoTelegram);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Two separate copies are needed because leaf returns a pointer into the Config it is given, and
  // the two values are compared through those pointers.
  Config loaded = *cfg;
  Config want = def;
  for (const Field& f : fieldTable()) {
    if (f.key == "telegram.enabled") continue;  // the file sets it
    // The visitor receives the pointer type held for this field in loaded, and std::get asks for
    // the same type from want. Both come from one table entry, so the types agree, and a new field
    // in the table is compared without any change here.
    const bool same = std::visit(
        [&](auto* got) { return *got == *std::get<decltype(got)>(f.leaf(want)); }, f.leaf(loaded));
    EXPECT_TRUE(same) << f.key;
  }
}

TEST_F(ConfigTest, GitForgeTakesTheKnownHostsOnly) {
  for (const char* ok : {"gitea", "Forgejo", "gitlab", "GITHUB", "none"}) {
    SCOPED_TRACE(ok);
    auto cfg = LoadText(std::string(kNoTelegram) + "git:\n  forge: " + ok +
                        "\n  forge_api_url: http://127.0.0.1:3000/api/v1\n  forge_timeout: 5s\n");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // The name is matched in any letter case but stored as written, so code that uses Git.Forge
    // must not expect lower case.
    EXPECT_EQ(cfg->Git.Forge, ok);
    EXPECT_EQ(cfg->Git.ForgeAPIURL, "http://127.0.0.1:3000/api/v1");
    EXPECT_EQ(cfg->Git.ForgeTimeout.Duration(), 5s);
  }
  auto bad = LoadText(std::string(kNoTelegram) + "git:\n  forge: bitbucket\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidFormat));
  EXPECT_EQ(bad.error().Message(), "config: invalid format: git.forge (ожидается none, gitea, forgejo, gitlab или github)");

  // For these two keys zero is a real value and survives loading, unlike the keys in the next test
  // where zero is replaced by the default. A duration of 0 also needs no unit.
  auto off = LoadText(std::string(kNoTelegram) + "git:\n  forge_poll: 0\n  forge_followups: 0\n");
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->Git.ForgePoll.Duration(), 0s);
  EXPECT_EQ(off->Git.ForgeFollowups, 0);
  auto negative = LoadText(std::string(kNoTelegram) + "git:\n  forge_followups: -1\n");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "config: invalid format: git.forge_followups (не меньше 0)");
}

TEST_F(ConfigTest, FileValuesAndZeroValues) {
  struct Case {
    const char* name;
    std::string yaml;
    // Each row pairs a text with its own check, so rows can look at different fields while sharing
    // the loading code below.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"values from the file win over defaults",
       "opencode:\n  bin: /opt/oc\n  poll_ms: 500ms\n  hard_timeout: 1.5h\n  serve:\n    port: 5000\n"
       "    enabled: yes\n    hostname: 0.0.0.0\nupdate:\n  enabled: true\n  check_interval: 90s\n",
       [](const Config& c) {
         EXPECT_EQ(c.OpenCode.Bin, "/opt/oc");
         EXPECT_EQ(c.OpenCode.PollMs.Duration(), 500ms);
         // Fractions are accepted in durations: 1.5h is 90 minutes.
         EXPECT_EQ(c.OpenCode.HardTimeout.Duration(), 90min);
         EXPECT_EQ(c.OpenCode.Serve.Port, 5000);
         EXPECT_TRUE(c.OpenCode.Serve.Enabled);
         EXPECT_EQ(c.OpenCode.Serve.Hostname, "0.0.0.0");
         EXPECT_TRUE(c.Update.Enabled);
         EXPECT_EQ(c.Update.CheckInterval.Duration(), 90s);
       }},
      {"zero values receive the default",
       "opencode:\n  bin: \"\"\n  idle_timeout: 0\n  serve:\n    port: 0\nlog:\n  level: ''\n",
       [](const Config& c) {
         // An empty string, a zero duration and a zero port all count as not set, so none of them
         // can be chosen through the file.
         EXPECT_EQ(c.OpenCode.Bin, "opencode");
         EXPECT_EQ(c.OpenCode.IdleTimeout.Duration(), 5min);
         EXPECT_EQ(c.OpenCode.Serve.Port, 4096);
         EXPECT_EQ(c.Log.Level, "info");
       }},
      {"null values and empty sections change nothing",
       "opencode:\n  serve:\nupdate: ~\ngit:\n  token:\n",
       [](const Config& c) {
         // A section with nothing under it is null in YAML; it must leave the section's defaults
         // in place instead of failing as a wrong type.
         EXPECT_EQ(c.OpenCode.Serve.Port, 4096);
         EXPECT_EQ(c.Update.Package, "corvantis");
         EXPECT_EQ(c.Git.Token, "");
       }},
      {"a numeric scalar is text for a text key",
       "telegram:\n  enabled: true\n  token: t\n  chat_id: 123456789\n",
       [](const Config& c) {
         EXPECT_TRUE(c.Telegram.Enabled);
         // The id is unquoted in the file, so it has to be taken as the text that was written and
         // not rejected for looking like a number.
         EXPECT_EQ(c.Telegram.ChatID, "123456789");
       }},
      {"unknown keys are ignored",
       "extra: [1, 2]\nopencode:\n  nothing: {a: 1}\n  bin: oc\n  serve:\n    bogus: 1\n",
       [](const Config& c) { EXPECT_EQ(c.OpenCode.Bin, "oc"); }},
      {"task budgets: dollars with decimals, tokens as an integer; absent means none",
       "opencode:\n  max_cost_per_task: 2.5\n  max_tokens_per_task: 200000\n",
       [](const Config& c) {
         EXPECT_EQ(c.OpenCode.MaxCostPerTask, 2.5);
         EXPECT_EQ(c.OpenCode.MaxTokensPerTask, 200000);
       }},
      {"no task budget by default", "opencode:\n  max_cost_per_task: 0\n",
       [](const Config& c) {
         EXPECT_EQ(c.OpenCode.MaxCostPerTask, 0);
         EXPECT_EQ(c.OpenCode.MaxTokensPerTask, 0);
       }},
      {"log level in any case; debug turns on the debug flag", "log:\n  level: DEBUG\n",
       [](const Config& c) { EXPECT_TRUE(c.Log.Debug()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = c.yaml;
    // Appending works because the texts consist of top-level blocks ending in a newline. A row
    // with its own telegram section is left alone, as a second one would repeat the key.
    if (yaml.find("telegram:") == std::string::npos) yaml += kNoTelegram;
    auto cfg = LoadText(yaml);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    c.check(*cfg);
  }
}

// Lines and columns in the messages count from 1 and point at the value. In "  poll_interval:
// [1s]" two spaces, the 14 characters of the key with its colon and one space come first, so the
// bracket is at column 18. The first row also shows that a duration needs a unit, even for a key
// ending in _ms.
TEST_F(ConfigTest, WrongShapesFailAsInvalidFormat) {
  struct Case {
    const char* yaml;
    const char* wantAfterPath;  // message after "config: invalid format: parse <path>: "; empty: any
  } cases[] = {
      {"opencode:\n  poll_ms: 2000\n",
       "config: invalid format: parse duration \"2000\": time: missing unit in duration \"2000\""},
      {"opencode:\n  poll_ms: \"\"\n", "config: invalid format: parse duration \"\": time: invalid duration \"\""},
      {"chat:\n  poll_interval: [1s]\n",
       "config: invalid format: line 2, column 18: chat.poll_interval: expected a single value, found a sequence"},
      {"opencode:\n  serve:\n    port: abc\n",
       "line 3, column 11: opencode.serve.port: cannot read \"abc\" as an integer"},
      {"opencode:\n  serve:\n    port: 4096.5\n", ""},
      {"update:\n  enabled: maybe\n", "line 2, column 12: update.enabled: cannot read \"maybe\" as a boolean"},
      {"opencode:\n  max_cost_per_task: -1\n",
       "line 2, column 22: opencode.max_cost_per_task: cannot read \"-1\" as an amount (a number, 0 or more)"},
      {"opencode:\n  max_cost_per_task: 5usd\n",
       "line 2, column 22: opencode.max_cost_per_task: cannot read \"5usd\" as an amount (a number, 0 or more)"},
      {"telegram: 5\n", "line 1, column 11: telegram: expected a mapping, found a scalar"},
      {"opencode:\n  serve: [1]\n", "line 2, column 10: opencode.serve: expected a mapping, found a sequence"},
      {"- a\n- b\n", "line 1, column 1: the document is a sequence, not a mapping"},
      {"telegram:\n  token: [unclosed\n", ""},  // the YAML reader's own syntax error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string path = dir.Write("config.yaml", c.yaml);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(Is(cfg.error(), ErrInvalidFormat));
    EXPECT_FALSE(Is(cfg.error(), ErrMissingField)) << "decoding fails before validation";
    const std::string prefix = "config: invalid format: parse " + path + ": ";
    const std::string& msg = cfg.error().Message();
    // rfind with position 0 matches only at the start. The assertion also protects the substr
    // below from running past the end of a shorter message.
    ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    // Rows with an empty expectation only require that some explanation follows the prefix.
    if (*c.wantAfterPath) {
      EXPECT_EQ(msg.substr(prefix.size()), c.wantAfterPath);
    } else {
      EXPECT_GT(msg.size(), prefix.size());
    }
  }
}

TEST_F(ConfigTest, EnvironmentReferencesInTheFile) {
  // References may stand in keys as well as values: the section name falls back to "update", so
  // the package set beneath it lands in Update.Package.
  const std::string yaml = std::string(kNoTelegram) +
                           "git:\n  token: ${GIT_TOKEN}\npaths:\n  db: ${CV_TEST_DB:-./x.db}\n"
                           "${CV_TEST_SECTION:-update}:\n  package: $CV_TEST_PKG\n";
  env.Unset("CV_TEST_DB");
  env.Unset("CV_TEST_SECTION");
  env.Set("CV_TEST_PKG", "pkg-from-env");
  {
    auto cfg = LoadText(yaml);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // An unset variable without a fallback expands to nothing and is not an error.
    EXPECT_EQ(cfg->Git.Token, "");
    EXPECT_EQ(cfg->Paths.DB, "./x.db");
    EXPECT_EQ(cfg->Update.Package, "pkg-from-env");
    cfg->ResolveExePaths();
    // Load leaves a relative path as written; only this separate call ties it to the executable's
    // directory, dropping the "./".
    EXPECT_EQ(cfg->Paths.DB, ExeDir() + "/x.db");
  }
  env.Set("GIT_TOKEN", "s3cret");
  env.Set("CV_TEST_DB", "");  // empty counts as unset: the fallback stays
  auto cfg = LoadText(yaml);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Git.Token, "s3cret");
  EXPECT_EQ(cfg->Paths.DB, "./x.db");
}

// The variables a secret came from are known by name, whatever form the reference or the value
// takes; variables feeding other keys (paths, section names) are not.
TEST_F(ConfigTest, SecretVariablesAreNamed) {
  env.Set("CV_BOT", "bot-secret");
  env.Set("CV_GIT_A", "a");
  env.Unset("CV_GIT_B");
  env.Set("CV_PW", "pw");
  env.Set("CV_UPD", "upd");
  env.Set("CV_DIR", "/srv");
  env.Unset("CV_SECTION");
  const std::string yaml =
      "telegram:\n  enabled: false\n  token: ${CV_BOT}\n  chat_id: $CV_DIR\n"
      "git:\n  token: \"pre-$CV_GIT_A${CV_GIT_B:-x}\"\n  base_url: http://h/$CV_DIR\n"
      "opencode:\n  serve:\n    password: >-\n      ${CV_PW}\n      tail\n    port: 4100\n"
      "paths:\n  worktree: ${CV_DIR}/w\n"
      "${CV_SECTION:-update}:\n  package: p\n  token: $CV_UPD\n";
  auto cfg = LoadText(yaml);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Telegram.Token, "bot-secret");
  // The text "pre-", the value "a" and the fallback "x" are joined into one token.
  EXPECT_EQ(cfg->Git.Token, "pre-ax");
  // The ">-" form folds the two lines into one with a space between them and drops the final line
  // break.
  EXPECT_EQ(cfg->OpenCode.Serve.Password, "pw tail");
  EXPECT_EQ(cfg->Update.Token, "upd");
  // The list is sorted and joins five override names with the variables referenced by secret keys.
  // CV_GIT_B is there although it is unset and its fallback was used. CV_DIR and CV_SECTION are
  // absent because they feed a chat id, a URL, a path and a section name.
  const std::vector<std::string> want = {"CORVANTIS_DB_URL", "CV_BOT", "CV_GIT_A", "CV_GIT_B", "CV_PW", "CV_UPD",
                                         "GIT_TOKEN", "OPENCODE_SERVE_PASSWORD", "TG_TOKEN", "UPDATE_TOKEN"};
  EXPECT_EQ(cfg->SecretEnv, want);

  // Inline secrets, or no file at all: the overrides alone.
  auto inlined = LoadText(std::string(kNoTelegram) + "git:\n  token: inline\n  base_url: $CV_DIR\n");
  ASSERT_TRUE(inlined) << inlined.error().Message();
  EXPECT_EQ(inlined->SecretEnv,
            (std::vector<std::string>{"CORVANTIS_DB_URL", "GIT_TOKEN", "OPENCODE_SERVE_PASSWORD", "TG_TOKEN",
                                      "UPDATE_TOKEN"}));
}

TEST_F(ConfigTest, EnvironmentOverridesWinOverFileAndDefault) {
  struct Case {
    const char* var;
    // The lambdas below spell out their reference return type. Without it they would return a
    // copy, and the reference handed on by std::function would refer to a destroyed temporary.
    std::function<const std::string&(const Config&)> field;
  } cases[] = {
      {"TG_TOKEN", [](const Config& c) -> const std::string& { return c.Telegram.Token; }},
      {"TG_CHAT_ID", [](const Config& c) -> const std::string& { return c.Telegram.ChatID; }},
      {"TG_API_URL", [](const Config& c) -> const std::string& { return c.Telegram.APIURL; }},
      {"OPENCODE_SERVE_URL", [](const Config& c) -> const std::string& { return c.OpenCode.Serve.URL; }},
      {"OPENCODE_SERVE_PASSWORD", [](const Config& c) -> const std::string& { return c.OpenCode.Serve.Password; }},
      {"GIT_BASE_URL", [](const Config& c) -> const std::string& { return c.Git.BaseURL; }},
      {"GIT_TOKEN", [](const Config& c) -> const std::string& { return c.Git.Token; }},
      {"CORVANTIS_DB", [](const Config& c) -> const std::string& { return c.Paths.DB; }},
      {"CORVANTIS_DB_URL", [](const Config& c) -> const std::string& { return c.Storage.URL; }},
      {"UPDATE_BASE_URL", [](const Config& c) -> const std::string& { return c.Update.BaseURL; }},
      {"UPDATE_TOKEN", [](const Config& c) -> const std::string& { return c.Update.Token; }},
      {"UPDATE_OWNER", [](const Config& c) -> const std::string& { return c.Update.Owner; }},
      {"UPDATE_PUBLIC_KEY", [](const Config& c) -> const std::string& { return c.Update.PublicKey; }},
  };
  // Every overridable key written in the file, so each variable has a file value to beat.
  const std::string yaml =
      "telegram:\n  enabled: false\n  token: f\n  chat_id: f\n  api_url: f\n"
      "opencode:\n  serve:\n    url: f\n    password: f\ngit:\n  base_url: f\n  token: f\n"
      "paths:\n  db: f\nstorage:\n  url: f\nupdate:\n  base_url: f\n  token: f\n  owner: f\n  public_key: f\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    // Scoped to one pass: the variable must be gone before the next row, where its field is
    // expected to hold "f" again.
    testing::EnvGuard one;
    one.Set(c.var, std::string("from-") + c.var);
    auto cfg = LoadText(yaml);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(c.field(*cfg), std::string("from-") + c.var);
    // Only that key moved.
    for (const auto& other : cases) {
      // Rows are told apart by address, which works because both loops iterate by reference.
      if (&other == &c) continue;
      EXPECT_EQ(other.field(*cfg), "f") << other.var;
    }
  }
  // An empty variable overrides nothing.
  env.Set("CORVANTIS_DB", "");
  auto cfg = LoadText(yaml);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Paths.DB, "f");
}

TEST_F(ConfigTest, ReviewDiffBudgetFromFileEnvironmentOrDefault) {
  auto fromFile = LoadText(std::string(kNoTelegram) + "review:\n  max_diff_bytes: 1000\n");
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ(fromFile->Review.MaxDiffBytes, 1000);
  auto zero = LoadText(std::string(kNoTelegram) + "review:\n  max_diff_bytes: 0\n");
  ASSERT_TRUE(zero);
  // Zero means the default here, 256 * 1024 = 262144 bytes, while the negative value further down
  // is rejected.
  EXPECT_EQ(zero->Review.MaxDiffBytes, 262144);
  env.Set("REVIEW_MAX_DIFF_BYTES", "4096");
  auto fromEnv = LoadText(std::string(kNoTelegram) + "review:\n  max_diff_bytes: 1000\n");
  ASSERT_TRUE(fromEnv);
  // The variable wins over the 1000 in the file.
  EXPECT_EQ(fromEnv->Review.MaxDiffBytes, 4096);
  // The environment's value is read as strictly as the file's.
  env.Set("REVIEW_MAX_DIFF_BYTES", "abc");
  auto unreadable = LoadText(std::string(kNoTelegram) + "review:\n  max_diff_bytes: 1000\n");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(Is(unreadable.error(), ErrInvalidFormat));
  // The message names the variable as well as the key, since the file's own value of 1000 is valid
  // and would be the wrong place to look.
  EXPECT_EQ(unreadable.error().Message(),
            "config: invalid format: REVIEW_MAX_DIFF_BYTES=\"abc\": cannot read it as the value of review.max_diff_bytes");
  env.Unset("REVIEW_MAX_DIFF_BYTES");
  auto negative = LoadText(std::string(kNoTelegram) + "review:\n  max_diff_bytes: -5\n");
  ASSERT_FALSE(negative);
  EXPECT_TRUE(Is(negative.error(), ErrInvalidFormat));
  EXPECT_EQ(negative.error().Message(), "config: invalid format: review.max_diff_bytes (ожидается число байт больше 0)");
}

TEST_F(ConfigTest, ValidationCollectsEveryFailureInOrder) {
  auto cfg = LoadText("telegram:\n  enabled: true\nlog:\n  level: x\n");
  ASSERT_FALSE(cfg);
  // Failures are joined with newlines, token before chat id before log level, and the combined
  // error matches both kinds through Is.
  EXPECT_EQ(cfg.error().Message(),
            "config: missing required field: telegram.token\n"
            "config: missing required field: telegram.chat_id\n"
            "config: invalid format: log.level (ожидается \"info\" или \"debug\")");
  EXPECT_TRUE(Is(cfg.error(), ErrMissingField));
  EXPECT_TRUE(Is(cfg.error(), ErrInvalidFormat));

  auto warn = LoadText(std::string(kNoTelegram) + "log:\n  level: warn\n");
  ASSERT_FALSE(warn);
  EXPECT_EQ(warn.error().Message(), "config: invalid format: log.level (ожидается \"info\" или \"debug\")");
  EXPECT_FALSE(Is(warn.error(), ErrMissingField));

  // Telegram switched off needs neither token nor chat id; a direct Validate agrees.
  Config c;
  c.Log.Level = "Info";
  // An error that holds nothing converts to false, so this asserts success. It also shows that
  // "Info" is accepted in mixed case.
  EXPECT_FALSE(c.Validate());
  c.Telegram.Enabled = true;
  c.Telegram.Token = "t";
  base::Error only = c.Validate();
  EXPECT_EQ(only.Message(), "config: missing required field: telegram.chat_id");
  EXPECT_TRUE(Is(only, ErrMissingField));
}

TEST_F(ConfigTest, MissingNamedFileIsNotFound) {
  const std::string path = dir.String() + "/nope.yaml";
  auto cfg = Load(path);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(Is(cfg.error(), ErrFileNotFound));
  EXPECT_EQ(cfg.error().Message(), "config: file not found: " + path);

  // A relative name other than the bare default is not found either.
  testing::CwdGuard cwd(dir.String());
  // Only an empty path or the bare name "config.yaml" starts a search. With "./" in front it names
  // one particular file, so its absence is an error instead of a fall back to defaults.
  auto rel = Load("./config.yaml");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "config: file not found: ./config.yaml");
}

TEST_F(ConfigTest, UnreadableFileIsInvalidFormat) {
  // The path exists but is a directory, so this must not be reported as a missing file.
  std::filesystem::create_directory(dir.String() + "/conf.d");
  auto cfg = Load(dir.String() + "/conf.d");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(Is(cfg.error(), ErrInvalidFormat));
  EXPECT_EQ(cfg.error().Message().rfind("config: invalid format: read " + dir.String() + "/conf.d: ", 0), 0u)
      << cfg.error().Message();
}

TEST_F(ConfigTest, NoFileAnywhereFallsBackToDefaultsAndEnvironment) {
  // The search also looks beside the executable, so a file left there would change the outcome of
  // this test.
  ASSERT_FALSE(std::filesystem::exists(ExeDir() + "/config.yaml")) << "stray file next to the test binary";
  testing::CwdGuard cwd(dir.String());  // empty directory
  for (std::string_view path : {"", "config.yaml"}) {
    SCOPED_TRACE(std::string(path));
    auto cfg = Load(path);
    ASSERT_FALSE(cfg);
    // Finding no file is not an error in itself. The defaults apply, and they switch Telegram on,
    // so validation then asks for its two required fields.
    EXPECT_EQ(cfg.error().Message(),
              "config: missing required field: telegram.token\n"
              "config: missing required field: telegram.chat_id");
  }
  env.Set("TG_TOKEN", "tok");
  env.Set("TG_CHAT_ID", "42");
  for (std::string_view path : {"", "config.yaml"}) {
    SCOPED_TRACE(std::string(path));
    auto cfg = Load(path);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_TRUE(cfg->Telegram.Enabled);
    EXPECT_EQ(cfg->Telegram.Token, "tok");
    EXPECT_EQ(cfg->Telegram.ChatID, "42");
    EXPECT_EQ(cfg->OpenCode.Serve.Port, 4096);
  }
}

TEST_F(ConfigTest, SearchPrefersExecutableDirectoryOverCurrentDirectory) {
  const std::string exeConfig = ExeDir() + "/config.yaml";
  // The test creates and later deletes a file at this path, so it refuses to start if one is
  // already there.
  ASSERT_FALSE(std::filesystem::exists(exeConfig)) << "stray file next to the test binary";
  testing::CwdGuard cwd(dir.String());
  dir.Write("config.yaml", std::string(kNoTelegram) + "opencode:\n  bin: from-cwd\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->OpenCode.Bin, "from-cwd");

  // Deletes the file in its destructor, so it also goes when an assertion leaves the test early. A
  // leftover would be picked up by other tests that search for a configuration.
  struct RemoveOnExit {
    std::string p;
    ~RemoveOnExit() { std::filesystem::remove(p); }
  } cleanup{exeConfig};
  // The stream is a temporary and is closed at the end of this statement, so the text is on disk
  // before Load reads it.
  std::ofstream(exeConfig) << kNoTelegram << "opencode:\n  bin: from-exe-dir\n";
  cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Both files exist at this point, and the one beside the executable wins.
  EXPECT_EQ(cfg->OpenCode.Bin, "from-exe-dir");
}

TEST_F(ConfigTest, EmptyFileMeansDefaults) {
  // Telegram stays on by default, so these two are needed for an empty file to pass validation.
  env.Set("TG_TOKEN", "t");
  env.Set("TG_CHAT_ID", "c");
  auto cfg = LoadText("# only a comment\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->Telegram.Enabled);
  EXPECT_EQ(cfg->Update.CheckInterval.String(), "24h0m0s");
}

TEST_F(ConfigTest, ShippedExampleLoads) {
  // The directory macro has to expand to a string literal, as it is joined with the file name at
  // compile time.
  auto cfg = Load(CORVANTIS_SOURCE_DIR "/config.example.yaml");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Paths.Worktree, "./worktrees");
  EXPECT_EQ(cfg->OpenCode.HardTimeout.Duration(), 20min);
}

TEST(ResolveExePaths, RelativePathsJoinTheExecutableDirectory) {
  const std::string exe = ExeDir();
  // The second row is normalised as well as joined: the double slash collapses and "sub/.."
  // cancels out, leaving data/x.db. An absolute path is left alone, and an empty one stays empty
  // instead of becoming the executable's directory.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"./corvantis.db", exe + "/corvantis.db"},
      {"data//sub/../x.db", exe + "/data/x.db"},
      {"/abs/path/db", "/abs/path/db"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Paths.DB = c.in;
    cfg.Paths.Worktree = c.in;
    cfg.ResolveExePaths();
    EXPECT_EQ(cfg.Paths.DB, c.want) << c.in;
    EXPECT_EQ(cfg.Paths.Worktree, c.want) << c.in;
  }
}

TEST(ExeDir, IsTheTestBinaryDirectory) {
  // canonical resolves symbolic links, so ExeDir has to return the resolved directory for the two
  // to match.
  EXPECT_EQ(ExeDir(), std::filesystem::canonical(CORVANTIS_BINARY_DIR "/tests/config").string());
}

TEST(Duration, TextForms) {
  // Units below the largest one are printed even when zero, while larger ones that are zero are
  // left out, so 5 minutes gives "5m0s".
  EXPECT_EQ(Duration(1h).String(), "1h0m0s");
  EXPECT_EQ(Duration(5min).String(), "5m0s");
  EXPECT_EQ(Duration(2s).String(), "2s");
  auto d = Duration::Parse("1m30s");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Duration(), 90s);
  auto bad = Duration::Parse("5 minutes");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidFormat));
  // Only the part up to the quoted input is fixed here; the reason after it may vary.
  EXPECT_EQ(bad.error().Message().rfind("config: invalid format: parse duration \"5 minutes\": ", 0), 0u);
}

}  // namespace
}  // namespace corvantis::config
