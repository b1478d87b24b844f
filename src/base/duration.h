#pragma once
// Duration text: "90s", "1m30s", "1.5h", "-2ms", "0".
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace corvantis::base {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// Compact text: 1h0m0s, 5m0s, 2s, 1.5s, 500ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace corvantis::base
