#pragma once
// Task and trace statuses and the table of allowed task status changes.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::model {

// A task status; plain text so rows written by any writer read back unchanged.
using Status = std::string;

inline constexpr char StatusDraft[] = "draft";
inline constexpr char StatusCollecting[] = "collecting";
inline constexpr char StatusReady[] = "ready";
inline constexpr char StatusApproved[] = "approved";
inline constexpr char StatusRunning[] = "running";
inline constexpr char StatusSuccess[] = "success";
inline constexpr char StatusFailed[] = "failed";
inline constexpr char StatusTimeout[] = "timeout";
inline constexpr char StatusCancelled[] = "cancelled";
inline constexpr char StatusAborted[] = "aborted";
inline constexpr char StatusClosed[] = "closed";

// The status of one agent run.
using TraceStatus = std::string;

inline constexpr char TraceRunning[] = "running";
inline constexpr char TraceSuccess[] = "success";
inline constexpr char TraceFailed[] = "failed";
inline constexpr char TraceTimeout[] = "timeout";

// All eleven task statuses, in lifecycle order.
const std::vector<Status>& AllStatuses();
// All four trace statuses.
const std::vector<TraceStatus>& AllTraceStatuses();

bool IsKnownStatus(std::string_view s);
bool IsKnownTraceStatus(std::string_view s);

// The allowed targets of each stored status, in table order. Built once; never changes.
// Unknown statuses are not keys and allow nothing.
const std::map<Status, std::vector<Status>, std::less<>>& Transitions();

// Whether the table lets a task stored with `from` change to `to`. Only the table is consulted:
// a status equal to the stored one is not a change and is handled by the caller.
bool CanTransition(std::string_view from, std::string_view to);

// The one change allowed beyond the table, and only to the store's recovery of a run that a
// stop or a crash cut off: "running" back to "approved", so the task runs again. Kept apart
// from the table so that no ordinary status change can take it.
bool CanResume(std::string_view from, std::string_view to);
// Likewise, for the store's start of a follow-up run on review comments alone: "success" back to
// "approved", the task's pushed branch and its pull requests kept.
bool CanFollowUp(std::string_view from, std::string_view to);

}  // namespace corvantis::model
