#include "worker/review.h"

#include <gtest/gtest.h>

namespace corvantis::worker {
namespace {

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
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->Passed, c.passed);
    EXPECT_EQ(v->CriticalIssues, c.critical);
    EXPECT_EQ(v->SolidViolations, c.solid);
    EXPECT_EQ(v->Comments, c.comments);
  }
}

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

TEST(FormatReviewVerdict, Cases) {
  struct Case {
    ReviewVerdict v;
    std::string want;
  } cases[] = {
      {{true, {}, {}, {}}, "passed=yes"},
      {{false, {"x"}, {}, {"a", "b"}}, "passed=no, critical=[x], comments=[a | b]"},
      {{false, {}, {"s1", "s2"}, {}}, "passed=no, solid=[s1 | s2]"},
      {{true, {"c"}, {"s"}, {"m"}}, "passed=yes, critical=[c], solid=[s], comments=[m]"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatReviewVerdict(c.v), c.want);
}

}  // namespace
}  // namespace corvantis::worker
