// The reviewer's answers per acceptance criterion, kept as JSON on the reviewer's trace.
#include "base/format.h"
#include "base/json.h"
#include "storage/statement.h"

namespace corvantis::storage {

namespace {

constexpr char kSetCriteria[] = "UPDATE traces SET criteria = ? WHERE id = ?";
// The last reviewer trace that holds a decoded verdict.
constexpr char kLastCriteria[] =
    "SELECT criteria FROM traces WHERE task_id = ? AND agent = 'reviewer' AND criteria <> '' "
    "ORDER BY id DESC LIMIT 1";

std::string encode(const std::vector<model::CriterionVerdict>& criteria) {
  base::Json arr = base::Json::array();
  for (const auto& c : criteria) {
    arr.push_back({{"n", c.N}, {"text", c.Text}, {"met", c.Met}, {"answered", c.Answered}, {"note", c.Note}});
  }
  // Texts come from the task and the agent; a stray byte must not make the column unreadable.
  return arr.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// A row another version wrote reads as far as it goes: unknown keys are ignored and a value of
// another type reads as its zero.
std::vector<model::CriterionVerdict> decode(const std::string& text) {
  std::vector<model::CriterionVerdict> out;
  base::Json arr = base::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!arr.is_array()) return out;
  for (const auto& item : arr) {
    if (!item.is_object()) continue;
    model::CriterionVerdict c;
    if (auto it = item.find("n"); it != item.end() && it->is_number_integer()) c.N = it->get<int>();
    if (auto it = item.find("text"); it != item.end() && it->is_string()) c.Text = it->get<std::string>();
    if (auto it = item.find("met"); it != item.end() && it->is_boolean()) c.Met = it->get<bool>();
    if (auto it = item.find("answered"); it != item.end() && it->is_boolean()) c.Answered = it->get<bool>();
    if (auto it = item.find("note"); it != item.end() && it->is_string()) c.Note = it->get<std::string>();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

base::Error Storage::SetTraceCriteria(const base::ContextPtr& ctx, int64_t traceID,
                                      const std::vector<model::CriterionVerdict>& criteria) {
  return ErrorOf(run(ctx, kSetCriteria, base::Format("update trace criteria {}", traceID), {}, encode(criteria), traceID));
}

base::Result<std::vector<model::CriterionVerdict>> Storage::LastReviewCriteria(const base::ContextPtr& ctx,
                                                                               int64_t taskID) {
  const std::string what = base::Format("review criteria for task {}", taskID);
  std::string text;
  auto done = run(ctx, kLastCriteria, what,
                  ReadRow(text, what, [](const Stmt& st, std::string& v) { return st.ReadText(0, v); }), taskID);
  if (!done) return base::Fail(done.error());
  return decode(text);
}

}  // namespace corvantis::storage
