/*
 * Holds the status transition table to a literal copy kept in the first test, so a change to
 * either side alone makes a test fail. The table (Transitions), the predicate (CanTransition) and
 * the list of names (AllStatuses) are checked against that copy together, which also keeps them in
 * step with one another. Trace statuses form a separate, shorter list with its own lookup.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/status.h"

using namespace corvantis::model;

// The full from × to matrix: every pair not listed here must be refused.
TEST(Transitions, MatrixOfAllStatusPairs) {
  const std::map<std::string, std::vector<std::string>> allowed = {
      {"draft", {"collecting", "cancelled", "aborted"}},
      {"collecting", {"ready", "draft", "cancelled", "aborted"}},
      {"ready", {"approved", "cancelled", "aborted", "closed", "collecting"}},
      {"approved", {"running", "cancelled", "aborted", "closed"}},
      {"running", {"success", "failed", "timeout", "cancelled"}},
      {"success", {"closed"}},
      {"failed", {"ready", "closed", "cancelled", "collecting"}},
      {"timeout", {"ready", "closed", "cancelled", "collecting"}},
      {"cancelled", {"closed"}},
      {"aborted", {"closed"}},
      {"closed", {}},
  };
  // Together with the lookup by name below, the count keeps this map complete: a twelfth status
  // fails here until its row is added.
  ASSERT_EQ(AllStatuses().size(), 11u);
  for (const auto& from : AllStatuses()) {
    ASSERT_TRUE(allowed.count(from)) << from;
    const auto& targets = allowed.at(from);
    // Vectors compare element by element, so reordering the targets fails even though
    // CanTransition would still answer the same.
    EXPECT_EQ(Transitions().at(from), targets) << "targets of " << from << " in table order";
    std::set<std::string> ok(targets.begin(), targets.end());
    for (const auto& to : AllStatuses()) {
      EXPECT_EQ(CanTransition(from, to), ok.count(to) == 1) << from << " -> " << to;
    }
  }
}

TEST(Transitions, UnknownStatusesAllowNothing) {
  // Names match exactly: a capital letter or a trailing space makes an unknown status, which is
  // refused and not normalised.
  for (const std::string from : {"", "Draft", "bogus", "running "}) {
    for (const auto& to : AllStatuses()) EXPECT_FALSE(CanTransition(from, to)) << from << " -> " << to;
  }
  EXPECT_FALSE(CanTransition("draft", ""));
  EXPECT_FALSE(CanTransition("draft", "COLLECTING"));
  EXPECT_EQ(Transitions().size(), 11u);
}

TEST(Statuses, KnownValues) {
  EXPECT_TRUE(IsKnownStatus("aborted"));
  EXPECT_FALSE(IsKnownStatus("archived"));
  EXPECT_EQ(AllTraceStatuses(), (std::vector<std::string>{"running", "success", "failed", "timeout"}));
  EXPECT_TRUE(IsKnownTraceStatus(TraceTimeout));
  EXPECT_FALSE(IsKnownTraceStatus("cancelled"));
}
