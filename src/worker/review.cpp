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
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return base::Err("вердикт: {}: ожидается строка, получено {}", key, item.type_name());
    }
    out.push_back(item.get<std::string>());
  }
  return {};
}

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

}  // namespace

base::Result<ReviewVerdict> parseReviewVerdict(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (auto open = s.find('{'); open != std::string_view::npos) s.remove_prefix(open);
  if (auto close = s.rfind('}'); close != std::string_view::npos) s = s.substr(0, close + 1);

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
  return v;
}

std::string formatReviewVerdict(const ReviewVerdict& v) {
  std::string out = v.Passed ? "passed=yes" : "passed=no";
  appendList(out, "critical", v.CriticalIssues);
  appendList(out, "solid", v.SolidViolations);
  appendList(out, "comments", v.Comments);
  return out;
}

}  // namespace corvantis::worker
