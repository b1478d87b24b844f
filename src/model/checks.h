#pragma once
// The traces of a repository's checks, as every reader of them (the status command, the pull
// request's text, the window) finds them: agent "checks", the output opening with one result
// line per check ("✅ tests (12 с)"), an empty line, then the checks' output tails.
#include <string>
#include <string_view>

namespace corvantis::model {

inline constexpr std::string_view kChecksAgent = "checks";

// The result lines at the head of a checks trace's output.
std::string ChecksSummary(std::string_view traceOutput);

}  // namespace corvantis::model
