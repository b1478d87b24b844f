#pragma once
// The reviewer's JSON verdict: decoding and its one-line log form.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/criteria.h"
#include "storage/models.h"

namespace corvantis::worker {

// The answer for one numbered acceptance criterion: {"n": 1, "met": true, "note": "…"}.
struct criterionAnswer {
  int N = 0;
  bool Met = false;
  std::string Note{};  // may be absent
};

struct ReviewVerdict {
  bool Passed = false;
  std::vector<std::string> CriticalIssues;   // "critical_issues"
  std::vector<std::string> SolidViolations;  // "solid_violations"
  std::vector<std::string> Comments;         // "comments"
  std::vector<criterionAnswer> Criteria{};   // "criteria"; older reviewers send none
  // It said "passed" while marking a criterion not met: Passed was turned to false.
  bool Inconsistent = false;
};

// Decodes the one JSON object in text (prose around it is ignored); keys match without regard
// to letter case; a value of the wrong type or a text that is no object is an error. A verdict
// that passes while marking a criterion not met is decoded as not passed.
[[nodiscard]] base::Result<ReviewVerdict> parseReviewVerdict(std::string_view text);

// "passed=yes|no" followed by the non-empty lists, e.g. "passed=no, critical=[x], comments=[a | b]",
// and the criteria not met, e.g. ", unmet=[2: note]".
std::string formatReviewVerdict(const ReviewVerdict& v);

// The acceptance criteria as the reviewer is shown them, numbered from 1: every non-empty line
// of the task's criteria without its list marker ("- ", "* ", "1. ", "2) ", "[ ] " …), then every
// such line of each step's own criteria, after the step's title.
std::vector<std::string> numberCriteria(const std::string& ac, const std::vector<storage::Step>& steps);

// Every numbered criterion with the verdict's answer for it (unanswered ones marked so); empty
// when the verdict answered for none. Answers naming no criterion are left out.
std::vector<model::CriterionVerdict> criteriaOutcome(const std::vector<std::string>& criteria,
                                                     const ReviewVerdict& v);

}  // namespace corvantis::worker
