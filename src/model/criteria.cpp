/*
 * Renders verdicts as text, one line each, with no trailing line break.
 */
#include "model/criteria.h"

namespace corvantis::model {

std::string CriteriaLines(const std::vector<CriterionVerdict>& criteria) {
  std::string out;
  for (const auto& c : criteria) {
    if (!out.empty()) out += '\n';
    // Answered is tested first: when it is false, Met and Note have no effect.
    out += !c.Answered ? "❔ " : c.Met ? "✅ " : "❌ ";
    out += std::to_string(c.N) + ". " + c.Text;
    if (!c.Answered) {
      out += " — ревьюер не ответил";
    } else if (!c.Met && !c.Note.empty()) {
      out += " — " + c.Note;
    }
  }
  return out;
}

}  // namespace corvantis::model
