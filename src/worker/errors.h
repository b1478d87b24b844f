#pragma once
// Fixed failures of the execution pipeline; callers match them with base::Is.
#include "base/error.h"

namespace corvantis::worker {

inline const base::Error ErrPoll = base::Error::New("W1: poll error");
inline const base::Error ErrLaunch = base::Error::New("W2: launch error");
inline const base::Error ErrTrace = base::Error::New("W3: trace error");
inline const base::Error ErrUpdate = base::Error::New("W4: update error");
// A run cut short by an exception; the task is failed and its owner told.
inline const base::Error ErrRunAborted = base::Error::New("W5: run aborted by an exception");
inline const base::Error ErrNoRepos = base::Error::New("E1: no repositories");
inline const base::Error ErrCloneFailed = base::Error::New("E2: clone failed");
inline const base::Error ErrRepoPathEscape = base::Error::New("E3: repo path escape");
inline const base::Error ErrNotGitRepo = base::Error::New("E4: existing dir is not a git repo");
// A clone, fetch or push that moved less than the low-speed limit for the low-speed time.
inline const base::Error ErrGitStalled = base::Error::New("E5: git transfer stalled");
// The repository's own configuration holds something the program did not put there (a key
// that could run code or send the token elsewhere), so no git command of ours runs in it.
inline const base::Error ErrRepoConfig = base::Error::New("E6: repository configuration refused");
// The checks a repository names cannot be read (the file is unreadable or an entry is wrong).
inline const base::Error ErrChecks = base::Error::New("E7: checks list error");
inline const base::Error ErrReviewDiff = base::Error::New("R1: review diff failed");
inline const base::Error ErrReviewerSpawn = base::Error::New("R2: reviewer spawn failed");
inline const base::Error ErrReviewTrace = base::Error::New("R5: review trace error");
inline const base::Error ErrReviewPush = base::Error::New("R6: review push failed");

}  // namespace corvantis::worker
