/*
 * Holds the task lifecycle as data and answers questions about it. The lists and the table are
 * function-local statics, built on first call and returned by reference, so callers share one
 * copy. The IsKnown checks scan the lists, while CanTransition looks in the table alone. CanResume
 * and CanFollowUp each accept one pair that the table refuses, so a caller has to ask them
 * separately.
 */
#include "model/status.h"

#include <algorithm>

namespace corvantis::model {

const std::vector<Status>& AllStatuses() {
  // A status added here needs a row in Transitions() too; without one CanTransition refuses every
  // move out of it.
  static const std::vector<Status> all = {
      StatusDraft,  StatusCollecting, StatusReady,     StatusApproved, StatusRunning, StatusSuccess,
      StatusFailed, StatusTimeout,    StatusCancelled, StatusAborted,  StatusClosed,
  };
  return all;
}

const std::vector<TraceStatus>& AllTraceStatuses() {
  static const std::vector<TraceStatus> all = {TraceRunning, TraceSuccess, TraceFailed, TraceTimeout};
  return all;
}

bool IsKnownStatus(std::string_view s) {
  const auto& all = AllStatuses();
  return std::find(all.begin(), all.end(), s) != all.end();
}

bool IsKnownTraceStatus(std::string_view s) {
  const auto& all = AllTraceStatuses();
  return std::find(all.begin(), all.end(), s) != all.end();
}

const std::map<Status, std::vector<Status>, std::less<>>& Transitions() {
  static const std::map<Status, std::vector<Status>, std::less<>> table = {
      {StatusDraft, {StatusCollecting, StatusCancelled, StatusAborted}},
      {StatusCollecting, {StatusReady, StatusDraft, StatusCancelled, StatusAborted}},
      {StatusReady, {StatusApproved, StatusCancelled, StatusAborted, StatusClosed, StatusCollecting}},
      {StatusApproved, {StatusRunning, StatusCancelled, StatusAborted, StatusClosed}},
      {StatusRunning, {StatusSuccess, StatusFailed, StatusTimeout, StatusCancelled}},
      {StatusSuccess, {StatusClosed}},
      {StatusFailed, {StatusReady, StatusClosed, StatusCancelled, StatusCollecting}},
      {StatusTimeout, {StatusReady, StatusClosed, StatusCancelled, StatusCollecting}},
      {StatusCancelled, {StatusClosed}},
      {StatusAborted, {StatusClosed}},
      {StatusClosed, {}},
  };
  return table;
}

bool CanTransition(std::string_view from, std::string_view to) {
  const auto& table = Transitions();
  // The table's std::less<> lets find take the string_view without building a Status.
  auto it = table.find(from);
  if (it == table.end()) return false;
  // No row lists its own key, so "ready" to "ready" is false, as is any move out of "closed",
  // whose row is empty.
  return std::find(it->second.begin(), it->second.end(), to) != it->second.end();
}

bool CanResume(std::string_view from, std::string_view to) {
  return from == StatusRunning && to == StatusApproved;
}

bool CanFollowUp(std::string_view from, std::string_view to) {
  return from == StatusSuccess && to == StatusApproved;
}

}  // namespace corvantis::model
