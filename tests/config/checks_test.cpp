/*
 * Checks how a repository's list of checks is read, both from its own file and from the main
 * configuration. ParseChecksFile takes the text and a path, and the path shows up in its error
 * messages. Load goes through the same kind of entries under repos, where a list given for a
 * repository, even an empty one, must stay distinguishable from no list.
 */
#include <gtest/gtest.h>

#include "config/checks.h"
#include "config/config.h"
#include "config/env_guard.h"

namespace corvantis::config {
namespace {

using namespace std::chrono_literals;

TEST(ChecksFile, ReadsBothShapesInOrder) {
  auto list = ParseChecksFile(R"(
other: ignored
checks:
  - make test
  - {name: lint, run: "ruff check .", timeout: 5m}
  - name: build
    run: |
      cmake -B b
      cmake --build b
)",
                              "api/.corvantis.yml");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  // A plain string serves as both name and command, and the empty third field means no timeout was
  // given.
  EXPECT_EQ((*list)[0], (CheckDef{"make test", "make test", {}}));
  EXPECT_EQ((*list)[1], (CheckDef{"lint", "ruff check .", Duration(5min)}));
  EXPECT_EQ((*list)[2].Name, "build");
  // A "|" block keeps its final line break in YAML, so its absence here shows that the command is
  // trimmed at the end.
  EXPECT_EQ((*list)[2].Run, "cmake -B b\ncmake --build b");
}

TEST(ChecksFile, NoListMeansNoChecks) {
  // Empty text, a comment, a null value, an empty list and a missing key all succeed with an empty
  // list instead of failing.
  for (const char* text : {"", "# nothing\n", "checks:\n", "checks: []\n", "name: x\n"}) {
    auto list = ParseChecksFile(text, ".corvantis.yml");
    ASSERT_TRUE(list) << text << ": " << list.error().Message();
    EXPECT_TRUE(list->empty()) << text;
  }
}

TEST(ChecksFile, BadEntryErrorNamesFileAndEntry) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"checks:\n  - make\n  - {name: lint}\n", "api/.corvantis.yml: проверка 2 (строка 3): нет run"},
      {"checks:\n  - \"  \"\n", "api/.corvantis.yml: проверка 1 (строка 2): команда: пусто"},
      {"checks:\n  - {run: x, cmd: y}\n",
       "api/.corvantis.yml: проверка 1 (строка 2): неизвестный ключ \"cmd\" (есть name, run, timeout)"},
      {"checks:\n  - {run: x, timeout: soon}\n",
       "api/.corvantis.yml: проверка 1 (строка 2): timeout: config: invalid format: parse duration \"soon\": "
       "time: invalid duration \"soon\""},
      {"checks:\n  - {run: x, timeout: 0s}\n",
       "api/.corvantis.yml: проверка 1 (строка 2): timeout: 0s: должно быть больше нуля"},
      {"checks:\n  - {run: [a, b]}\n", "api/.corvantis.yml: проверка 1 (строка 2): run: ожидается строка"},
      {"checks:\n  - - nested\n", "api/.corvantis.yml: проверка 1 (строка 2): ожидается команда или {name, run, timeout}"},
      {"checks: make test\n", "api/.corvantis.yml: checks (строка 1): ожидается список"},
      {"- make test\n", "api/.corvantis.yml: ожидается словарь с ключом checks"},
  };
  for (const auto& c : cases) {
    auto list = ParseChecksFile(c.text, "api/.corvantis.yml");
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().Message(), c.error) << c.text;
  }
  auto broken = ParseChecksFile("checks: [a\n", "api/.corvantis.yml");
  ASSERT_FALSE(broken);
  // Only the file name at the front is fixed; the rest is left to the YAML reader's own wording.
  EXPECT_TRUE(broken.error().Message().starts_with("api/.corvantis.yml: ")) << broken.error().Message();
}

TEST(ChecksConfig, RepositoryListReplacesTheFileAndTimeoutDefaults) {
  testing::EnvGuard env;
  testing::TempDir dir;
  auto cfg = Load(dir.Write("config.yaml", R"(
telegram:
  enabled: false
checks:
  timeout: 90s
repos:
  api:
    checks:
      - make test
  group/web:
    checks: []
  plain:
)"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Checks.Timeout, Duration(90s));
  ASSERT_TRUE(cfg->Repos.at("api").Checks);
  EXPECT_EQ(*cfg->Repos.at("api").Checks, (std::vector<CheckDef>{{"make test", "make test", {}}}));
  // An empty list is given, and turns the repository's own checks off.
  ASSERT_TRUE(cfg->Repos.at("group/web").Checks);
  EXPECT_TRUE(cfg->Repos.at("group/web").Checks->empty());
  // Holds whether "plain" is left out of the map or is present without a list.
  EXPECT_FALSE(cfg->Repos.contains("plain") && cfg->Repos.at("plain").Checks);

  auto defaults = Load(dir.Write("d.yaml", "telegram:\n  enabled: false\n"));
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ(defaults->Checks.Timeout, Duration(10min));
  EXPECT_TRUE(defaults->Repos.empty());

  auto bad = Load(dir.Write("bad.yaml", "telegram:\n  enabled: false\nrepos:\n  api:\n    checks:\n      - {name: x}\n"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("config repos.api.checks: проверка 1 (строка 6): нет run"), std::string::npos)
      << bad.error().Message();
}

}  // namespace
}  // namespace corvantis::config
