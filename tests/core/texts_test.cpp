// The pure pieces of the dialogue: consent words, command words, the draft merge, task numbers and texts.
#include <gtest/gtest.h>

#include "core/core.h"

namespace corvantis::core {
namespace {

TEST(Consent, ExactWordAfterTrimAndLowerCase) {
  struct Case {
    std::string text;
    bool want;
  };
  // Trimming covers Unicode spaces such as the no-break and ideographic ones, and lower-casing
  // covers Cyrillic. Script matters: Latin "GO" is consent and Cyrillic "го" is not, while for the
  // look-alike pair the Cyrillic "ок" is accepted and Latin "ok" refused.
  const Case cases[] = {
      {"создавай", true},       {"ПОДТВЕРЖДАЮ", true}, {"Создать", true},   {"  ОК  ", true},
      {"\u00a0ок\u3000", true},  {"Давай", true},       {"GO", true},        {"\tgo\n", true},
      {"ок!", false},           {"давай создавай", false}, {"okay", false}, {"ok", false},
      {"", false},              {"го", false},         {"g o", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isConsent(c.text), c.want) << c.text;
}

// The whole text is trimmed first, then split at the first space. Only the word is lower-cased;
// the argument keeps its case, so "/START Проект X " gives "/start" and "Проект X". Ordinary text
// is split the same way, so a caller has to look at the word to tell whether it is a command.
TEST(ParseCommand, WordUpToTheFirstSpaceAndTrimmedArgument) {
  struct Case {
    const char* text;
    const char* word;
    const char* arg;
  } cases[] = {
      {"/status", "/status", ""},           {"  /STATUS 5 ", "/status", "5"},
      {"/status   ", "/status", ""},        {"/status\t5", "/status\t5", ""},  // only a space separates
      {"/retry  7", "/retry", "7"},         {"/START Проект X ", "/start", "Проект X"},
      {"ПРИВЕТ мир", "привет", "мир"},      {"", "", ""},
  };
  for (const auto& c : cases) {
    Command got = ParseCommand(c.text);
    EXPECT_EQ(got.Word, c.word) << c.text;
    EXPECT_EQ(got.Arg, c.arg) << c.text;
  }
}

TEST(ApplyDraft, EmptyValuesNeverClear) {
  storage::Task task;
  task.ID = 7;
  task.ChatID = "42";
  task.TaskTag = "tag";
  task.Status = "collecting";
  task.Title = "T";
  task.Goal = "G";
  task.Repo = "old";
  task.Repos = {"old"};
  task.Why = "W";
  task.AC = "A";
  task.Steps = {{"s", "a"}};

  // Every field a draft may change is empty here, and the four it must not touch are set to other
  // values. Comparing whole tasks then catches both a cleared field and an overwritten identity.
  storage::Task empty;
  empty.ID = 99;
  empty.ChatID = "other";
  empty.TaskTag = "x";
  empty.Status = "approved";
  storage::Task before = task;
  applyDraft(task, empty);
  EXPECT_EQ(task, before) << "identity, owner, tag and status never come from a draft";

  storage::Task draft;
  draft.Title = "T2";
  draft.Why = "W2";
  draft.Repos = {"a", "b"};
  draft.Repo = "ignored";  // the list wins
  draft.Steps = {{"1", "x"}, {"2", "y"}};
  // The merge goes on from the unchanged task, so the goal and the criteria, left out of this
  // draft, must still be the original "G" and "A".
  applyDraft(task, draft);
  EXPECT_EQ(task.Title, "T2");
  EXPECT_EQ(task.Goal, "G");
  EXPECT_EQ(task.Why, "W2");
  EXPECT_EQ(task.AC, "A");
  EXPECT_EQ(task.Repos, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(task.Repo, "a,b");
  EXPECT_EQ(task.Steps, (std::vector<storage::Step>{{"1", "x"}, {"2", "y"}}));

  storage::Task single;
  single.Repo = "mono";
  applyDraft(task, single);
  EXPECT_EQ(task.Repo, "mono");
  EXPECT_EQ(task.Repos, (std::vector<std::string>{"a", "b"})) << "an empty list keeps the stored one";
}

TEST(AskReply, ListsAtMostLimitQuestions) {
  std::vector<std::string> seven = {"q1", "q2", "q3", "q4", "q5", "q6", "q7"};
  // Takes the first five of the seven, q1 to q5, to test the boundary where the list is full but
  // nothing is left over.
  std::vector<std::string> five(seven.begin(), seven.begin() + 5);
  struct Case {
    const char* name;
    int limit;
    Decision d;
    std::string want;
  };
  // The closing line appears only when questions were left out: seven against a limit of 5 list q1
  // to q5 and add it, five do not. A limit of 0 lists nothing but still adds it. No reply ends
  // with a line break.
  const Case cases[] = {
      {"more than the limit", 5, Decision{"ask", {}, seven, ""},
       "Уточню детали.\n1. q1\n2. q2\n3. q3\n4. q4\n5. q5\n(и ещё вопросы по ходу)"},
      {"exactly the limit", 5, Decision{"ask", {}, five, ""}, "Уточню детали.\n1. q1\n2. q2\n3. q3\n4. q4\n5. q5"},
      {"own message", 5, Decision{"ask", {}, {"Где?"}, "Пара вопросов:"}, "Пара вопросов:\n1. Где?"},
      {"no questions", 5, Decision{"ask", {}, {}, ""}, "Уточню детали."},
      {"zero limit", 0, Decision{"ask", {}, {"q"}, "Итак"}, "Итак\n(и ещё вопросы по ходу)"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildAskReply(c.limit, c.d), c.want) << c.name;
}

TEST(Summary, OptionalLinesAndSingleRepoFallback) {
  storage::Task t;
  t.ID = 3;
  // With all fields empty only the heading and the hint remain. The heading ends with two line
  // breaks and the hint brings one more before it, hence three in a row.
  EXPECT_EQ(formatSummary(t), "📋 **Черновик задачи #3** готов.\n\n\nНапишите «создавай» — или правьте текст.");

  t.Repo = "legacy";
  t.Why = "надо";
  // Steps are filled in so that their absence from the expected text means something.
  t.Steps = {{"шаг", "ок"}};
  EXPECT_EQ(formatSummary(t),
            "📋 **Черновик задачи #3** готов.\n\n**Репозитории:** legacy\n**Зачем:** надо\n\n"
            "Напишите «создавай» — или правьте текст.");
}

TEST(TaskNumber, PositiveAsciiDecimalOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // The largest 64-bit value is accepted and the next number gives nullopt instead of wrapping to
  // a negative. Leading zeros are allowed and read as decimal, so "007" is 7, but a value of zero
  // is refused however it is written. Spaces and tabs are dropped only at the ends.
  const Case cases[] = {
      {"5", 5},
      {" 42\t", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-3", std::nullopt},
      {"+3", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"١٢", std::nullopt},  // digits of another script
  };
  for (const Case& c : cases) EXPECT_EQ(parseTaskID(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvantis::core
