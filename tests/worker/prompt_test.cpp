/*
 * Fixes the exact wording and line layout of the prompts rendered for the dev, review and
 * post-mortem agents, and of the review feedback added to a dev prompt. Most tests render a
 * prompt, cut out the lines between two headings with between, and compare them with a full list
 * in which blank lines count. Headings are matched as whole lines, so changing one in a template
 * makes the lookup fail instead of yielding a wrong slice. The expected strings must change
 * together with the templates.
 */
#include "worker/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis::worker {
namespace {

// Text with n line breaks gives n + 1 entries: "a\n" becomes {"a", ""}. An empty last entry
// therefore means that the text ends with a line break, and empty text gives one empty entry.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Lines strictly between the first line equal to `from` and the next line equal to `to`.
std::vector<std::string> between(const std::string& text, const std::string& from, const std::string& to) {
  auto lines = splitLines(text);
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines) {
    // Only the first match opens the range; a later line equal to `from` is kept as content.
    if (!in && l == from) {
      in = true;
      continue;
    }
    if (in && l == to) return out;
    if (in) out.push_back(l);
  }
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an empty
  // list.
  ADD_FAILURE() << "markers not found: " << from << " / " << to;
  return {};
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size check must come first: the sizes are unsigned, and a suffix longer than the text
  // would make the subtraction wrap around.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(DevPrompt, EmptyOptionalFieldsLeaveSevenEmptyLinesAndEndWithSixthInstruction) {
  auto p = RenderDevPrompt("", "", {}, "", "", {}, {}, "feat/x");
  // Empty fields remove their text but not the line breaks between them, hence a fixed number of
  // blank lines.
  EXPECT_EQ(between(p, "**Задача:**", "**Инструкции:**"), std::vector<std::string>(7, ""));
  auto lines = splitLines(p);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "**Задача:**");
  // The sixth instruction is the last line and it ends with its line break.
  ASSERT_TRUE(endsWith(p, "\n"));
  // The last entry is the empty one after the final line break, so the sixth instruction is the
  // one before it. rfind with position 0 matches at the start only, which makes it a prefix test.
  EXPECT_EQ(lines[lines.size() - 2].rfind("6. ", 0), 0u) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "");
}

TEST(DevPrompt, FilledFieldsStepsAndFeedbackInOrder) {
  // The second step has no criterion and is expected as its bare title, without the "готово,
  // когда" part.
  std::vector<storage::Step> steps = {{"Схема", "таблица создана"}, {"Ручка API", ""}};
  // The empty comment in the middle must vanish without leaving a bare "- " line.
  std::string fb = reviewFeedbackText("feat/ab12", {"поправь тест", "", "убери лог"});
  auto p = RenderDevPrompt("Кэш", "ускорить выдачу", {"api", "group/web"}, "медленно", "p95 < 100мс\nтесты зелёные",
                           steps, {fb}, "feat/ab12");
  std::vector<std::string> want = {
      "Название: Кэш",
      "Цель: ускорить выдачу",
      "",
      "Репозитории (доступны как подпапки текущего каталога):",
      "  - api",
      "  - group/web",
      "",
      "Зачем: медленно",
      "Критерии готовности:",
      "p95 < 100мс",
      "тесты зелёные",
      "",
      "**Этапы (выполняй по порядку, у каждого свой критерий готовности):**",
      "Схема — готово, когда: таблица создана",
      "Ручка API",
      "",
      "",
  };
  EXPECT_EQ(between(p, "**Задача:**", "**Инструкции:**"), want);

  // The instructions run to the end of the prompt, so an artificial closing line is added to give
  // between something to stop at.
  auto instr = between(p + "\n<end>", "**Инструкции:**", "<end>");
  ASSERT_GE(instr.size(), 7u);
  EXPECT_EQ(instr[0].rfind("1. ", 0), 0u);
  EXPECT_EQ(instr[1].rfind("   ", 0), 0u) << "the first instruction continues indented by three spaces";
  // The first instruction takes two lines, so from the second one on the number equals the index:
  // "2. " is at instr[2] and "6. " at instr[6].
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(instr[i].rfind(std::to_string(i) + ". ", 0), 0u) << instr[i];
  EXPECT_NE(instr[5].find("feat/ab12"), std::string::npos);
  // The feedback follows the sixth instruction's line break and starts with two more, then ends
  // the prompt.
  EXPECT_EQ(instr[7], "");
  EXPECT_EQ(instr[8], "");
  EXPECT_EQ(instr[9], "⚠ РЕВЬЮ НЕ ПРОЙДЕНО по ветке feat/ab12. Прочитай и исправь каждый пункт, затем закоммить повторно:");
  EXPECT_EQ(instr[10], "- поправь тест");
  EXPECT_EQ(instr[11], "- убери лог");
  EXPECT_TRUE(endsWith(p, "- убери лог\n"));
}

TEST(ReviewFeedbackText, Cases) {
  // The heading brings its own two leading line breaks, because the feedback is appended directly
  // to the instructions.
  const std::string head = "\n\n⚠ РЕВЬЮ НЕ ПРОЙДЕНО по ветке feat/b. Прочитай и исправь каждый пункт, затем закоммить повторно:\n";
  struct Case {
    std::vector<std::string> comments;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"a", "", "c"}, head + "- a\n- c\n"},
      {{"", ""}, head},
  };
  // No comments at all give an empty string, but a list of only empty comments still gives the
  // heading: the list being non-empty decides, not what is in it.
  for (const auto& c : cases) EXPECT_EQ(reviewFeedbackText("feat/b", c.comments), c.want);

  // Criteria found not met go back with their notes, with or without comments.
  const std::vector<model::CriterionVerdict> unmet = {{2, "есть тест", false, true, "теста нет"},
                                                      {3, "README обновлён", false, true, ""}};
  // The numbers come from the verdicts, so the list starts at 2 instead of being counted afresh.
  // The dash and note are left out when the note is empty.
  const std::string criteria = "Не выполнены критерии готовности:\n- 2. есть тест — теста нет\n- 3. README обновлён\n";
  EXPECT_EQ(reviewFeedbackText("feat/b", {"a"}, unmet), head + "- a\n" + criteria);
  EXPECT_EQ(reviewFeedbackText("feat/b", {}, unmet), head + criteria);
}

TEST(ReviewPrompt, LayoutAndFixedAnswerFormat) {
  auto p = RenderReviewPrompt("feat/q1", "всё работает", "\n===== DIFF repo: api (branch feat/q1) =====\n+x\n");
  auto lines = splitLines(p);
  EXPECT_NE(lines[0].find("**feat/q1**"), std::string::npos);
  EXPECT_EQ(between(p, "**Критерии готовности (AC):**", "**Полный diff ветки (base...HEAD):**"),
            (std::vector<std::string>{"всё работает", ""}));
  // The first blank line is the diff's own leading line break. At the end, the diff's closing
  // break followed by two from the template ("+x\n\n\nПРАВИЛА:") leaves two blank lines.
  EXPECT_EQ(between(p, "**Полный diff ветки (base...HEAD):**", "ПРАВИЛА:"),
            (std::vector<std::string>{"", "===== DIFF repo: api (branch feat/q1) =====", "+x", "", ""}));
  auto rules = between(p, "ПРАВИЛА:", "**Верни строго один JSON-объект без markdown-обрамления:**");
  ASSERT_EQ(rules.size(), 6u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(rules[i - 1].rfind(std::to_string(i) + ". ", 0), 0u);
  EXPECT_EQ(rules[5], "");
  EXPECT_TRUE(endsWith(p,
                       "\n\n**Верни строго один JSON-объект без markdown-обрамления:**\n"
                       "{\n"
                       "  \"passed\": true|false,\n"
                       "  \"critical_issues\": [],\n"
                       "  \"solid_violations\": [],\n"
                       "  \"comments\": []\n"
                       "}"));
}

TEST(ReviewPrompt, NumberedCriteriaAskForAnAnswerEach) {
  const std::string diff = "\n===== DIFF repo: api (branch feat/q1) =====\n+x\n";
  const std::string plain = RenderReviewPrompt("feat/q1", "- a\n- b", diff);
  auto p = RenderReviewPrompt("feat/q1", "- a\n- b", diff, {"a", "b"});
  // The criteria list replaces the free text: the same "- a\n- b" is passed in, but the section
  // shows the numbered entries that the answers refer to by "n".
  EXPECT_EQ(between(p, "**Критерии готовности (AC):**", "**Полный diff ветки (base...HEAD):**"),
            (std::vector<std::string>{"1. a", "2. b", ""}));
  auto rules = between(p, "ПРАВИЛА:", "**Верни строго один JSON-объект без markdown-обрамления:**");
  // Six rules and the blank line after them; without criteria there are five rules and six lines.
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_TRUE(rules[5].starts_with("6. Ответь за каждый пронумерованный критерий готовности в criteria")) << rules[5];
  EXPECT_TRUE(endsWith(p,
                       "  \"comments\": [],\n"
                       "  \"criteria\": [{\"n\": 1, \"met\": true, \"note\": \"…\"}]\n"
                       "}"));
  // Without criteria the prompt is the one every reviewer has always had.
  EXPECT_EQ(RenderReviewPrompt("feat/q1", "- a\n- b", diff, {}), plain);
  EXPECT_NE(plain.find("**Критерии готовности (AC):**\n- a\n- b\n"), std::string::npos);
}

TEST(PostMortemPrompt, EmptyFieldsTimeoutStatusAndEnding) {
  auto p = RenderPostMortemPrompt("", "", {}, "", "", "timeout", "(сессии)");
  auto lines = splitLines(p);
  EXPECT_NE(lines[0].find("(timeout)"), std::string::npos) << lines[0];
  // The closing marker contains the status, so this also checks that "timeout" reaches its line.
  EXPECT_EQ(between(p, "**Задача:**", "**Итоговый статус задачи:** timeout"), std::vector<std::string>(6, ""));
  // The first heading of the answer format ends the range, so the sessions must come before it.
  EXPECT_EQ(between(p, "**Сессии субагентов:**", "Почему так случилось:").at(0), "(сессии)");
  EXPECT_TRUE(endsWith(p, "\nЧто сделать, чтобы это не повторялось:\n- <рекомендация 1>\n- <рекомендация 2>"));
}

TEST(PostMortemPrompt, FilledFields) {
  auto p = RenderPostMortemPrompt("T", "G", {"api"}, "W", "ac1", "failed", "S");
  // The same section took six lines when every field was empty and takes ten here: the repository
  // list and the criteria bring extra lines only when they are filled.
  EXPECT_EQ(between(p, "**Задача:**", "**Итоговый статус задачи:** failed"),
            (std::vector<std::string>{"Название: T", "Цель: G", "", "Репозитории:", "  - api", "", "Зачем: W",
                                      "Критерии готовности (AC):", "ac1", ""}));
}

}  // namespace
}  // namespace corvantis::worker
