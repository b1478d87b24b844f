#pragma once
// The reviewer's answer for one acceptance criterion, and how the owner reads a set of them.
#include <string>
#include <vector>

namespace corvantis::model {

struct CriterionVerdict {
  int N = 0;          // number of the criterion in the review prompt, from 1
  std::string Text;   // the criterion as the reviewer was shown it
  bool Met = false;
  bool Answered = true;  // false: the verdict said nothing about this criterion
  std::string Note;

  friend bool operator==(const CriterionVerdict&, const CriterionVerdict&) = default;
};

// One line per criterion: "✅ 1. <text>", "❌ 2. <text> — <note>", or for one the reviewer
// left out "❔ 3. <text> — ревьюер не ответил", joined with line breaks.
std::string CriteriaLines(const std::vector<CriterionVerdict>& criteria);

}  // namespace corvantis::model
