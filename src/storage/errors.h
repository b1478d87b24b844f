#pragma once
// The store's sentinel errors; every store error wraps one of them (test with base::Is).
#include "base/error.h"

namespace corvantis::storage {

inline const base::Error ErrTaskNotFound = base::Error::New("S1: task not found");
inline const base::Error ErrInvalidTransition = base::Error::New("S3: invalid status transition");
inline const base::Error ErrDatabase = base::Error::New("S4: database error");
inline const base::Error ErrTraceNotFound = base::Error::New("S5: trace not found");

}  // namespace corvantis::storage
