/*
 * Keeps the trimmed text before the first empty line, or all of it without one.
 */
#include "model/checks.h"

#include "base/text.h"

namespace corvantis::model {

std::string ChecksSummary(std::string_view traceOutput) {
  return std::string(base::TrimSpace(traceOutput.substr(0, traceOutput.find("\n\n"))));
}

}  // namespace corvantis::model
