#pragma once
// The store's sentinel errors; every store error wraps one of them (test with base::Is).
#include "base/error.h"

namespace corvantis::storage {

inline const base::Error ErrTaskNotFound = base::Error::New("S1: task not found");
inline const base::Error ErrInvalidTransition = base::Error::New("S3: invalid status transition");
inline const base::Error ErrDatabase = base::Error::New("S4: database error");
inline const base::Error ErrTraceNotFound = base::Error::New("S5: trace not found");
// A run's write refused: its lease ran out, or another worker has claimed the task since.
inline const base::Error ErrLeaseLost = base::Error::New("S6: lease lost");

}  // namespace corvantis::storage
