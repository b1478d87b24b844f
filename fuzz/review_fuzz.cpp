// The reviewer's verdict: any reply decodes to a verdict or an error, never a fault, and a
// decoded verdict always has a log line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "worker/review.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = corvantis::worker::parseReviewVerdict(text);
  if (!v) {
    FUZZ_CHECK(!v.error().Message().empty());
    return 0;
  }
  std::string line = corvantis::worker::formatReviewVerdict(*v);
  FUZZ_CHECK(line.starts_with(v->Passed ? "passed=yes" : "passed=no"));
  for (const auto& c : v->CriticalIssues) FUZZ_CHECK(line.find(c) != std::string::npos);
  // A pass never stands beside a criterion marked not met, and every answer names a criterion.
  for (const auto& c : v->Criteria) {
    FUZZ_CHECK(c.N >= 1);
    if (!c.Met) FUZZ_CHECK(!v->Passed);
  }
  auto outcome = corvantis::worker::criteriaOutcome({"a", "b", "c"}, *v);
  FUZZ_CHECK(outcome.empty() == v->Criteria.empty());
  if (!outcome.empty()) FUZZ_CHECK(outcome.size() == 3);
  return 0;
}
