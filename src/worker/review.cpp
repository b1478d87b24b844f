/*
 * Reads the reviewer's answer and ties it to the task's acceptance criteria. numberCriteria turns
 * free text into a flat list whose positions are the numbers shown to the reviewer,
 * parseReviewVerdict checks the JSON reply, and criteriaOutcome joins the two by number. The list
 * must therefore be the one the prompt was made from, in the same order. A wrongly typed field
 * fails the whole verdict instead of being guessed at, while absent lists count as empty.
 */
#include "worker/review.h"

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace corvantis::worker {

namespace {

// A JSON null counts as an absent key, as for a missing one.
base::Error readList(const base::Json& obj, std::string_view key, std::vector<std::string>& out) {
  const base::Json* v = base::FindCI(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Err("вердикт: {}: ожидается массив строк, получено {}", key, v->type_name());
  // Items before a bad one are already in out when the error returns; parseReviewVerdict then
  // drops the whole verdict, so no partial list gets through.
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return base::Err("вердикт: {}: ожидается строка, получено {}", key, item.type_name());
    }
    out.push_back(item.get<std::string>());
  }
  return {};
}

// The leading comma lets lists follow "passed=..." directly, and an empty list leaves no trace.
// Items "a" and "b" under "critical" give ", critical=[a | b]".
void appendList(std::string& out, std::string_view label, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += ", ";
  out += label;
  out += "=[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " | ";
    out += items[i];
  }
  out += "]";
}

base::Error readCriteria(const base::Json& obj, std::vector<criterionAnswer>& out) {
  const base::Json* v = base::FindCI(obj, "criteria");
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Err("вердикт: criteria: ожидается массив объектов, получено {}", v->type_name());
  for (const auto& item : *v) {
    if (!item.is_object()) return base::Err("вердикт: criteria: ожидается объект, получено {}", item.type_name());
    criterionAnswer a;
    const base::Json* n = base::FindCI(item, "n");
    // The range is checked on the 64-bit value before it is narrowed to int. Whether a criterion
    // with that number exists is not known here; criteriaOutcome ignores numbers that match none.
    if (!n || !n->is_number_integer() || n->get<int64_t>() < 1 || n->get<int64_t>() > 1'000'000) {
      return base::Error::New("вердикт: criteria: n — номер критерия от 1");
    }
    a.N = static_cast<int>(n->get<int64_t>());
    const base::Json* met = base::FindCI(item, "met");
    // Unlike note, met has no fallback: a missing or null value is an error, so an incomplete
    // answer is taken neither as met nor as unmet.
    if (!met || !met->is_boolean()) return base::Err("вердикт: criteria[{}]: met — ожидается true или false", a.N);
    a.Met = met->get<bool>();
    if (const base::Json* note = base::FindCI(item, "note"); note && !note->is_null()) {
      if (!note->is_string()) return base::Err("вердикт: criteria[{}]: note — ожидается строка", a.N);
      a.Note = note->get<std::string>();
    }
    out.push_back(std::move(a));
  }
  return {};
}

// "- ", "* ", "• ", "1. ", "12) ", "[ ] ", "[x] " at the start of a line.
std::string_view dropMarker(std::string_view line) {
  // At most one bullet, one number and one checkbox are removed, in that order: "- 1. [x] builds"
  // becomes "builds".
  for (std::string_view m : {"- ", "* ", "+ ", "• ", "– ", "— "}) {
    if (line.starts_with(m)) {
      line.remove_prefix(m.size());
      break;
    }
  }
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // The space after the dot or bracket is required, so text that merely starts with a number
  // survives: "3.5 s startup" and "2 workers" stay whole.
  if (digits > 0 && digits + 1 < line.size() && (line[digits] == '.' || line[digits] == ')') &&
      line[digits + 1] == ' ') {
    line.remove_prefix(digits + 2);
  }
  for (std::string_view m : {"[ ] ", "[x] ", "[X] "}) {
    if (line.starts_with(m)) {
      line.remove_prefix(m.size());
      break;
    }
  }
  return base::TrimSpace(line);
}

void addLines(std::vector<std::string>& out, std::string_view text, const std::string& prefix) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line has no line break, and npos + 1 would wrap to 0, remove nothing and loop
    // forever; hence the separate case.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Trimming comes first because dropMarker looks only at the very start, and nested items are
    // indented. Lines left empty are skipped, so they use up no number.
    std::string_view item = dropMarker(base::TrimSpace(line));
    if (!item.empty()) out.push_back(prefix + std::string(item));
  }
}

}  // namespace

// The task's own criteria come first, then those of each step, prefixed with its title. With ac "-
// builds\n- tests pass" and a step "API" whose criterion is "1. returns 200", the result is
// "builds", "tests pass", "API: returns 200", numbered 1 to 3.
std::vector<std::string> numberCriteria(const std::string& ac, const std::vector<storage::Step>& steps) {
  std::vector<std::string> out;
  addLines(out, ac, "");
  for (const auto& s : steps) {
    const std::string title(base::TrimSpace(s.Title));
    addLines(out, s.AC, title.empty() ? std::string() : title + ": ");
  }
  return out;
}

std::vector<model::CriterionVerdict> criteriaOutcome(const std::vector<std::string>& criteria,
                                                     const ReviewVerdict& v) {
  std::vector<model::CriterionVerdict> out;
  // A reviewer who answered no criterion yields an empty list, not a list of unanswered ones.
  if (v.Criteria.empty()) return out;
  // Goes by the criteria, not by the answers: with three criteria and answers for 1, 3 and 9,
  // number 2 is returned with Answered false and 9 is dropped.
  for (size_t i = 0; i < criteria.size(); ++i) {
    model::CriterionVerdict c;
    c.N = static_cast<int>(i + 1);
    c.Text = criteria[i];
    c.Answered = false;
    // The last answer for a number counts.
    for (const auto& a : v.Criteria) {
      if (a.N != c.N) continue;
      c.Answered = true;
      c.Met = a.Met;
      c.Note = a.Note;
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<ReviewVerdict> parseReviewVerdict(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // Keeps the part from the first opening to the last closing brace, so a sentence or a markdown
  // fence around the object does no harm. Text without braces goes to the parser as it is and is
  // rejected there.
  if (auto open = s.find('{'); open != std::string_view::npos) s.remove_prefix(open);
  if (auto close = s.rfind('}'); close != std::string_view::npos) s = s.substr(0, close + 1);

  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into an ordinary failure.
  base::Json obj = base::Json::parse(s, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return base::Fail(base::Error::New("вердикт: не JSON"));
  if (!obj.is_object()) return base::Fail(base::Err("вердикт: ожидается JSON-объект, получено {}", obj.type_name()));

  ReviewVerdict v;
  if (const base::Json* p = base::FindCI(obj, "passed"); p && !p->is_null()) {
    if (!p->is_boolean()) {
      return base::Fail(base::Err("вердикт: passed: ожидается true или false, получено {}", p->type_name()));
    }
    v.Passed = p->get<bool>();
  }
  if (auto err = readList(obj, "critical_issues", v.CriticalIssues)) return base::Fail(err);
  if (auto err = readList(obj, "solid_violations", v.SolidViolations)) return base::Fail(err);
  if (auto err = readList(obj, "comments", v.Comments)) return base::Fail(err);
  if (auto err = readCriteria(obj, v.Criteria)) return base::Fail(err);
  // "Passed" with a criterion not met is no pass: the unmet criterion goes back to the dev.
  for (const auto& c : v.Criteria) {
    // Only a verdict that claimed to pass is marked Inconsistent; one that already failed stays as
    // it was. A criterion the reviewer left out has no entry here and changes nothing.
    if (!c.Met && v.Passed) {
      v.Passed = false;
      v.Inconsistent = true;
    }
  }
  return v;
}

// Gives a single-line summary such as "passed=no, critical=[leak], unmet=[2: no test | 4]", where
// criterion 4 came without a note.
std::string formatReviewVerdict(const ReviewVerdict& v) {
  std::string out = v.Passed ? "passed=yes" : "passed=no";
  appendList(out, "critical", v.CriticalIssues);
  appendList(out, "solid", v.SolidViolations);
  appendList(out, "comments", v.Comments);
  std::vector<std::string> unmet;
  for (const auto& c : v.Criteria) {
    if (!c.Met) unmet.push_back(c.Note.empty() ? std::to_string(c.N) : std::to_string(c.N) + ": " + c.Note);
  }
  appendList(out, "unmet", unmet);
  if (v.Inconsistent) out += " (passed=true при невыполненных критериях)";
  return out;
}

}  // namespace corvantis::worker
