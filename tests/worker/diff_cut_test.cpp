// The choices of a diff cut to a byte budget, without git.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/diff_budget.h"

namespace corvantis::worker::diffcut {
namespace {

// The last field is the shown flag, which starts out false; a test that wants a file's diff shown
// sets it by hand.
ChangedFile Text(size_t repo, std::string path, uint64_t added, uint64_t removed = 0) {
  return ChangedFile{repo, std::move(path), added, removed, Kind::Text, false};
}

// The summary line of a text file not shown, as the cut writes it.
std::string NotShownLine(uint64_t added, uint64_t removed, const std::string& path) {
  // Must match the rendered line byte for byte, since one test also uses its size to compute a
  // budget. Cyrillic letters count as two bytes each in UTF-8.
  return "  +" + std::to_string(added) + " -" + std::to_string(removed) + "  " + path +
         "  (не вошёл в лимит, не показан)\n";
}

TEST(DiffCut, KindsOfFiles) {
  // The near misses matter as much as the hits: vendor and node_modules count as whole directory
  // names at any depth, so docs/vendors.md stays text.
  struct Case {
    std::string path;
    bool binary;
    Kind want;
  } cases[] = {
      {"src/main.go", false, Kind::Text},
      {"logo.png", true, Kind::Binary},
      {"web/package-lock.json", false, Kind::Lock},
      {"deps/custom.lock", false, Kind::Lock},
      {"static/app.min.js", false, Kind::Generated},
      {"api/v1/api.pb.go", false, Kind::Generated},
      {"model_generated.ts", false, Kind::Generated},
      {"vendor/lib/x.go", false, Kind::Generated},
      {"src/node_modules/a/index.js", false, Kind::Generated},
      {"docs/vendors.md", false, Kind::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.path, c.binary), c.want) << c.path;
}

TEST(DiffCut, NumstatEntriesAndACutList) {
  bool complete = false;
  // The explicit length of 31 keeps the NUL separators, at which a plain C string would end.
  // Dashes in place of counts mark a binary file. The entry without tabs is skipped, yet the list
  // still counts as complete.
  auto files = ParseNumstat(1, std::string("3\t1\ta.go\0-\t-\timg.png\0bad entry\0", 31), false, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].repo, 1u);
  EXPECT_EQ(files[0].path, "a.go");
  EXPECT_EQ(files[0].added, 3u);
  EXPECT_EQ(files[0].removed, 1u);
  EXPECT_EQ(files[1].kind, Kind::Binary);

  // The read cap cut the last entry: it is dropped and the list is known to be partial.
  files = ParseNumstat(0, std::string("3\t1\ta.go\0" "5\t0\tb.g", 16), true, &complete);
  // The first entry takes nine bytes with its NUL; the remaining seven have no terminator, so b.g
  // may be only part of a name.
  EXPECT_FALSE(complete);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "a.go");
}

TEST(DiffCut, SummaryTakesHalfTheBudgetAndDiffsGoSmallestFirst) {
  // Sizes are added plus removed: z.go has 1, three files tie at 4 and b.go has 9. Among the ties
  // repository 0 goes first, then a.go before c.go in repository 1, giving 5, 1, 4, 3, 0. The lock
  // file is left out.
  const std::vector<ChangedFile> files = {
      Text(0, "b.go", 9), Text(0, "a.go", 2, 2), {0, "yarn.lock", 500, 0, Kind::Lock, false},
      Text(1, "c.go", 4), Text(1, "a.go", 1, 3), Text(0, "z.go", 1),
  };
  // A budget of 2 * first + 1 halves to exactly first, so the line of b.go fits and nothing after
  // it does. That leaves three unlisted files in repository 0 and two in repository 1.
  const size_t first = NotShownLine(9, 0, "b.go").size();
  struct Case {
    std::string name;
    size_t budget;
    std::vector<bool> listed;
    std::vector<size_t> unlisted;
  } cases[] = {
      {"room for all", 1 << 20, {true, true, true, true, true, true}, {0, 0}},
      {"room for the first line only", 2 * first + 1, {true, false, false, false, false, false}, {3, 2}},
      {"no room", 0, {false, false, false, false, false, false}, {4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = PlanCut(files, 2, c.budget);
    EXPECT_EQ(p.listed, c.listed);
    EXPECT_EQ(p.unlisted, c.unlisted);
    EXPECT_LE(p.summaryBytes, c.budget / 2);
    // Text files only; ties of size by repository, then path.
    EXPECT_EQ(p.order, (std::vector<size_t>{5, 1, 4, 3, 0}));
  }
}

TEST(DiffCut, TextNamesWhatWasLeftOut) {
  std::vector<ChangedFile> files = {Text(0, "small.go", 1), Text(0, "big.go", 900)};
  // Stands in for the step that picks diffs: rendering names big.go as left out because its flag
  // stays false.
  files[0].shown = true;
  const Plan plan = PlanCut(files, 2, 1000);
  // The diff text has no final newline, and the expected output shows that rendering adds one
  // before the notice. The second repository has a complete, empty list, which is what allows it
  // to be called unchanged.
  std::vector<RepoCut> repos = {{"api", true, "diff --git a/small.go b/small.go\n+x"}, {"web", true, ""}};
  const std::string text = RenderCut(repos, "feat/t", 1000, files, plan);
  EXPECT_EQ(text,
            "\n===== DIFF repo: api (branch feat/t) =====\n"
            "Изменённые файлы (+добавлено -удалено строк):\n"
            "  +1 -0  small.go\n" +
                NotShownLine(900, 0, "big.go") +
                "diff --git a/small.go b/small.go\n+x\n"
                "✂ Diff обрезан (лимит 1000 байт): не показаны 1 из 2 файлов (big.go). Прочитай их сам в папке "
                "репозитория ./api: git diff origin/main...HEAD -- <файл>\n"
                "\n===== DIFF repo: web (branch feat/t) =====\n"
                "(нет изменений в этой ветке)\n");
}

TEST(DiffCut, APartialListAndManyLeftOutAreCounted) {
  std::vector<ChangedFile> files;
  for (int i = 0; i < 25; ++i) files.push_back(Text(0, "f" + std::to_string(i) + ".go", 10));
  const Plan plan = PlanCut(files, 1, 0);  // no room: nothing listed, nothing shown
  const std::string text = RenderCut({{"api", false, ""}}, "feat/t", 0, files, plan);
  // With an incomplete list 25 is only a lower bound, hence "и больше" here and "25+" in the
  // notice below.
  EXPECT_NE(text.find("  … и ещё файлы, не вошедшие в список (25 и больше): git diff --numstat origin/main...HEAD\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("не показаны 25 из 25+ файлов (f0.go, "), std::string::npos) << text;
  EXPECT_NE(text.find("f19.go и ещё 5)."), std::string::npos) << text;
  // The notice names at most 20 files, f0.go to f19.go, and counts the other five, so f20.go must
  // not appear anywhere.
  EXPECT_EQ(text.find("f20.go"), std::string::npos) << text;

  // A repository whose list could not be read whole is never reported as unchanged.
  EXPECT_EQ(RenderCut({{"web", false, ""}}, "feat/t", 0, {}, PlanCut({}, 1, 0)).find("нет изменений"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::worker::diffcut
