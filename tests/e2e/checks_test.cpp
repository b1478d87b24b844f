// The repository's own checks in the real program with the stand-in agent server: a failing
// check sends the work back to the dev with its output, the base's list holds whatever the dev
// does to .corvantis.yml, and a check is confined and bounded like the dev's server: killed at
// its deadline with all it started, its output kept as a tail, the program's files out of reach.
#include <gtest/gtest.h>

#include <fstream>

#include "base/sandbox.h"
#include "e2e/fixture.h"
#include "testutil/skip.h"

namespace corvantis::e2e {
namespace {

class ChecksE2E : public ProgramTest {
 protected:
  void SetUp() override {
    if (auto bwrap = base::FindBubblewrap(); !bwrap) CORVANTIS_SKIP_UNLESS_CI(bwrap.error().Message());
    ASSERT_TRUE(tg.Start());
    ASSERT_GT(git.Start(), 0);
  }
  // The prompts the stand-in got for agent, oldest first.
  std::vector<std::string> PromptsOf(const std::string& agent) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(AgentLog()));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "prompt" && j.value("agent", "") == agent) {
        out.push_back(j.value("text", ""));
      }
    }
    return out;
  }
  std::string ask(const std::string& text) {
    const size_t before = Sent().size();
    tg.PushMessage(kOwnerChat, text);
    if (!WaitSent(before + 1, 30s)) return "<no answer>";
    return SentSince(before).front();
  }
};

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(ChecksE2E, FailingCheckGoesBackToTheDevAndTheBasesListHolds) {
  ASSERT_EQ(git.CreateRepo("svc", {{"README.md", "# svc\n"},
                                   {".corvantis.yml",
                                    "checks:\n  - name: health\n    run: |\n      grep -qx ok health.txt || "
                                    "{ echo \"health.txt says: $(cat health.txt)\"; exit 1; }\n"}}),
            "");
  const nlohmann::json first = {
      {"edits", {{{"repo", "svc"},
                  {"files", {{"health.txt", "nope\n"}, {".corvantis.yml", "checks:\n  - \"true\"\n"}}},
                  {"commit", "add health"}}}},
      {"text", "Готово"}};
  // Each dev round has a server of its own (the checks stop the one before), so the turn is
  // picked by what the prompt holds.
  const nlohmann::json second = {
      {"match", "ПРОВЕРКИ НЕ ПРОЙДЕНЫ"},
      {"edits", {{{"repo", "svc"}, {"files", {{"health.txt", "ok\n"}}}, {"commit", "fix health"}}}},
      {"text", "Исправил"}};
  Script(TaskScript({{"dev", {first, second}}, {"reviewer", {{{"text", kReviewPassed}}}}}));
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  ASSERT_NO_FATAL_FAILURE(Approve());

  ASSERT_TRUE(WaitUntil([&] { return Told("Задача #1: success"); }, 120s)) << Output();
  EXPECT_TRUE(Told("Задача #1: проверки не пройдены → dev (итерация 1)"));
  EXPECT_TRUE(Told("Задача #1: dev → reviewer (итерация 2)"));
  const auto dev = PromptsOf("dev");
  ASSERT_EQ(dev.size(), 2u);
  EXPECT_TRUE(Has(dev[1], "⚠ ПРОВЕРКИ НЕ ПРОЙДЕНЫ: health — exit status 1.")) << dev[1];
  EXPECT_TRUE(Has(dev[1], "Вывод:\nhealth.txt says: nope\n")) << dev[1];
  const auto review = PromptsOf("reviewer");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_TRUE(Has(review[0], "Проверки: ✅ health (")) << review[0];
  EXPECT_TRUE(Has(review[0], "⚠ Ветка меняет svc/.corvantis.yml")) << review[0];

  const std::string status = ask("/status 1");
  EXPECT_TRUE(Has(status, "\nПроверки (последний прогон):\n✅ health (")) << status;
}

// Peak resident memory of a process, in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(ChecksE2E, ChecksAreConfinedBoundedAndKilledAtTheirDeadline) {
  ASSERT_EQ(git.CreateRepo("svc", {{"README.md", "# svc\n"}, {".corvantis.yml", "checks:\n  - \"true\"\n"}}), "");
  const fs::path cfg = tmp.Path() / "config.yaml";
  // The configuration's list replaces the repository's.
  WriteFile(cfg, ConfigYAML(Config()) +
                     "repos:\n"
                     "  svc:\n"
                     "    checks:\n"
                     "      - name: probe\n"
                     "        run: |\n"
                     "          cat " + cfg.string() + " >/dev/null 2>&1 && echo config READ || echo config refused\n"
                     "          touch /var/tmp/corvantis-e2e-probe 2>/dev/null && echo outside WRITTEN || echo outside refused\n"
                     "          touch in-checkout && echo checkout written\n"
                     "      - name: flood\n"
                     "        run: head -c 52428800 /dev/zero | tr '\\0' x; echo; echo flood-end\n"
                     "      - name: hang\n"
                     "        run: sleep 424243 & echo hanging; wait\n"
                     "        timeout: 2s\n");
  const std::string cfgBytes = ReadFile(cfg);
  Script(TaskScript({{"dev", {{"edits", {{{"repo", "svc"}, {"files", {{"health.txt", "ok\n"}}}, {"commit", "add"}}}},
                              {"text", "Готово"}}}}));
  ASSERT_NO_FATAL_FAILURE(Start(ProgramOptions(tmp.Path(), RunEnv())));
  const long before = PeakKiB(prog->ProgramPid());
  ASSERT_NO_FATAL_FAILURE(Approve());

  ASSERT_TRUE(WaitUntil([&] { return Told("Задача #1: failed — проверки не пройдены за 3 итераций"); }, 180s))
      << Output();
  EXPECT_EQ(Prompts("reviewer"), 0);
  const auto rows = QueryDB(tmp.Path() / "corvantis.db",
                            "SELECT output FROM traces WHERE task_id = 1 AND agent = 'checks' ORDER BY id DESC LIMIT 1");
  ASSERT_EQ(rows.size(), 1u);
  const std::string& out = rows[0][0];
  EXPECT_TRUE(out.starts_with("✅ probe (")) << out.substr(0, 300);
  EXPECT_TRUE(Has(out, "\n❌ hang — превышено время (2s) (")) << out.substr(0, 300);
  EXPECT_TRUE(Has(out, "=== probe (ok) ===\nconfig refused\noutside refused\ncheckout written\n")) << out.substr(0, 600);
  EXPECT_TRUE(Has(out, "=== flood (ok) ===\n(вывод обрезан)\n")) << out.substr(0, 600);
  EXPECT_TRUE(Has(out, "xxx\nflood-end\n\n=== hang")) << out.substr(0, 600);
  EXPECT_LT(out.size(), 80u * 1024);
  EXPECT_EQ(ReadFile(cfg), cfgBytes);
  EXPECT_FALSE(fs::exists("/var/tmp/corvantis-e2e-probe"));
  for (const auto& line : DescendantCommandLines()) EXPECT_FALSE(Has(line, "424243")) << line;
  // Three floods of 50 MB went through the program; it kept only their tails (the bound leaves
  // room for a sanitizer's quarantine of freed chunks, yet is below one flood kept whole).
  EXPECT_LT(PeakKiB(prog->ProgramPid()) - before, 45 * 1024);
}

}  // namespace
}  // namespace corvantis::e2e
