#pragma once
// The reviewer's JSON verdict: decoding and its one-line log form.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::worker {

struct ReviewVerdict {
  bool Passed = false;
  std::vector<std::string> CriticalIssues;   // "critical_issues"
  std::vector<std::string> SolidViolations;  // "solid_violations"
  std::vector<std::string> Comments;         // "comments"
};

// Decodes the one JSON object in text (prose around it is ignored); keys match without regard
// to letter case; a value of the wrong type or a text that is no object is an error.
[[nodiscard]] base::Result<ReviewVerdict> parseReviewVerdict(std::string_view text);

// "passed=yes|no" followed by the non-empty lists, e.g. "passed=no, critical=[x], comments=[a | b]".
std::string formatReviewVerdict(const ReviewVerdict& v);

}  // namespace corvantis::worker
