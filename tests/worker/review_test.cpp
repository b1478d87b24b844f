/*
 * Checks how a reviewer agent's free-form answer becomes a structured verdict, and how a task's
 * acceptance criteria are numbered, matched to the reviewer's answers and printed.
 * parseReviewVerdict takes JSON out of surrounding text and returns a verdict or an error.
 * numberCriteria builds the list whose positions give the criterion numbers, and criteriaOutcome
 * joins that list with the answers a verdict holds. formatReviewVerdict gives the one-line
 * summary. The tests use plain strings and values, with no store, git host or runner.
 */
#include "worker/review.h"

#include <gtest/gtest.h>

namespace corvantis::worker {
namespace {

// Decoding is lenient about layout and key case: text around the object is skipped, and a missing
// or null key leaves its default, so "{}" gives a failing verdict with empty lists.
TEST(ParseReviewVerdict, Decodes) {
  struct Case {
    const char* name;
    std::string text;
    bool passed;
    std::vector<std::string> critical, solid, comments;
  } cases[] = {
      {"prose around one object", "Итог:\n{\"passed\": true, \"comments\": []}\nспасибо", true, {}, {}, {}},
      {"capitalised key", "{\"Passed\": true}", true, {}, {}, {}},
      {"keys in any case, unknown keys ignored",
       R"({"PASSED": false, "Critical_Issues": ["sql injection"], "SOLID_VIOLATIONS": ["god object"],
           "comments": ["a.go:10 escape input", "b"], "score": 3})",
       false,
       {"sql injection"},
       {"god object"},
       {"a.go:10 escape input", "b"}},
      {"missing keys leave defaults", "{}", false, {}, {}, {}},
      {"null counts as missing", R"({"passed": null, "comments": null})", false, {}, {}, {}},
      {"braces inside strings", R"(x {"passed": false, "comments": ["use {} here"]} y)", false, {}, {}, {"use {} here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseReviewVerdict(c.text);
    // The fields are read through v below, so an error has to end the test here, which also leaves
    // the remaining cases unrun.
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->Passed, c.passed);
    EXPECT_EQ(v->CriticalIssues, c.critical);
    EXPECT_EQ(v->SolidViolations, c.solid);
    EXPECT_EQ(v->Comments, c.comments);
  }
}

// Strict about types where Decodes is lenient about absence: a value of the wrong type makes the
// whole answer an error and is not converted, so "true" in quotes does not count as a pass.
TEST(ParseReviewVerdict, Rejects) {
  const char* cases[] = {
      R"({"passed": "true"})",           // string instead of a boolean
      R"({"passed": 1})",                // number instead of a boolean
      R"({"passed": true, "comments": "fix it"})",  // string instead of a list
      R"({"passed": true, "comments": [1]})",       // list of numbers
      "passed: true",                    // no object at all
      "true",                            // JSON, but not an object
      "{\"passed\": true",               // no closing brace
      "вердикт: {passed: true}",          // not JSON inside the braces
      "",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parseReviewVerdict(text).has_value()) << text;
  }
}

// Criteria can override the "passed" flag: one unmet criterion turns a claimed pass into a failure
// and sets Inconsistent, which stays false when the reviewer had already failed the work.
TEST(ParseReviewVerdict, CriteriaAnswers) {
  // Without the key the verdict decodes as it always has.
  auto old = parseReviewVerdict(R"({"passed": true, "comments": []})");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->Passed);
  EXPECT_TRUE(old->Criteria.empty());
  EXPECT_FALSE(old->Inconsistent);

  auto all = parseReviewVerdict(
      R"({"passed": true, "Criteria": [{"n": 1, "met": true, "note": "ok"}, {"N": 2, "MET": true, "note": null}]})");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_TRUE(all->Passed);
  ASSERT_EQ(all->Criteria.size(), 2u);
  EXPECT_EQ(all->Criteria[0].Note, "ok");
  // The second answer spells its keys "N" and "MET" and has a null note, so key case is ignored
  // inside the list too and a null note is accepted.
  EXPECT_EQ(all->Criteria[1].N, 2);
  // Met criteria add nothing to the summary, even when they carry a note such as "ok".
  EXPECT_EQ(formatReviewVerdict(*all), "passed=yes");

  // "passed" with a criterion not met is no pass.
  auto said = parseReviewVerdict(
      R"({"passed": true, "criteria": [{"n": 1, "met": true}, {"n": 2, "met": false, "note": "нет теста"}]})");
  ASSERT_TRUE(said.has_value());
  EXPECT_FALSE(said->Passed);
  EXPECT_TRUE(said->Inconsistent);
  // Number 2 is shown with its note, number 1 is left out because it was met, and the bracketed
  // ending marks the contradiction with "passed".
  EXPECT_EQ(formatReviewVerdict(*said), "passed=no, unmet=[2: нет теста] (passed=true при невыполненных критериях)");
  // A failing verdict with an unmet criterion is simply failing.
  auto failing = parseReviewVerdict(R"({"passed": false, "criteria": [{"n": 1, "met": false}]})");
  ASSERT_TRUE(failing.has_value());
  EXPECT_FALSE(failing->Passed);
  EXPECT_FALSE(failing->Inconsistent);

  // One malformed entry rejects the whole verdict: "n" must be a number, with 0 refused, and "met"
  // must be present as a boolean. The note may be absent or null, but not a number.
  for (const char* bad : {
           R"({"passed": true, "criteria": {"n": 1, "met": true}})",   // not a list
           R"({"passed": true, "criteria": [1]})",                     // not objects
           R"({"passed": true, "criteria": [{"met": true}]})",         // no number
           R"({"passed": true, "criteria": [{"n": "1", "met": true}]})",
           R"({"passed": true, "criteria": [{"n": 0, "met": true}]})",
           R"({"passed": true, "criteria": [{"n": 1}]})",              // no answer
           R"({"passed": true, "criteria": [{"n": 1, "met": "yes"}]})",
           R"({"passed": true, "criteria": [{"n": 1, "met": false, "note": 5}]})",
       }) {
    EXPECT_FALSE(parseReviewVerdict(bad).has_value()) << bad;
  }
}

TEST(NumberCriteria, LinesWithoutMarkersThenSteps) {
  // The three steps cover a titled step with two lines, a title with no criteria, and a criterion
  // with no title.
  std::vector<storage::Step> steps = {{"Схема", "- миграция на месте\n- тест на старом файле"},
                                      {"Без критерия", ""},
                                      {"", "отдельная строка"}};
  // List markers and blank lines are dropped, and the task's own lines come before those of the
  // steps. A step's title is put before each of its lines, so "Схема" yields two entries, while
  // the step with no criteria yields none.
  EXPECT_EQ(numberCriteria("- первый\n\n* второй\n  3. третий\n4) четвёртый\n[x] пятый\nпросто текст\n   \n", steps),
            (std::vector<std::string>{"первый", "второй", "третий", "четвёртый", "пятый", "просто текст",
                                      "Схема: миграция на месте", "Схема: тест на старом файле",
                                      "отдельная строка"}));
  EXPECT_TRUE(numberCriteria("", {}).empty());
}

TEST(CriteriaOutcome, EveryCriterionWithItsAnswer) {
  ReviewVerdict v;
  // The answers are out of order, skip criterion 3 and include a 9 that matches none of the three
  // criteria.
  v.Criteria = {{2, false, "нет теста"}, {1, true, ""}, {9, false, "лишний номер"}};
  auto out = criteriaOutcome({"a", "b", "c"}, v);
  // The result has one entry per criterion, so the answer numbered 9 is dropped and does not add a
  // fourth.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (model::CriterionVerdict{1, "a", true, true, ""}));
  EXPECT_EQ(out[1], (model::CriterionVerdict{2, "b", false, true, "нет теста"}));
  // An unanswered criterion has both flags false, which sets it apart from criterion 2, where the
  // reviewer did answer and said no.
  EXPECT_EQ(out[2], (model::CriterionVerdict{3, "c", false, false, ""}));
  EXPECT_EQ(model::CriteriaLines(out), "✅ 1. a\n❌ 2. b — нет теста\n❔ 3. c — ревьюер не ответил");
  // An older reviewer answers for none: nothing to show.
  EXPECT_TRUE(criteriaOutcome({"a"}, ReviewVerdict{}).empty());
}

TEST(FormatReviewVerdict, Cases) {
  struct Case {
    // The cases fill Passed, CriticalIssues, SolidViolations and Comments by position, so
    // reordering these members would change what the table means.
    ReviewVerdict v;
    std::string want;
  } cases[] = {
      {{true, {}, {}, {}}, "passed=yes"},
      {{false, {"x"}, {}, {"a", "b"}}, "passed=no, critical=[x], comments=[a | b]"},
      {{false, {}, {"s1", "s2"}, {}}, "passed=no, solid=[s1 | s2]"},
      {{true, {"c"}, {"s"}, {"m"}}, "passed=yes, critical=[c], solid=[s], comments=[m]"},
  };
  // Empty lists are left out of the text, and items within a list are joined with " | ", as in
  // comments=[a | b].
  for (const auto& c : cases) EXPECT_EQ(formatReviewVerdict(c.v), c.want);
}

}  // namespace
}  // namespace corvantis::worker
