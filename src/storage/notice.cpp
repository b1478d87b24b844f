/*
 * Parses a notification's JSON text into a Notice. The members "k" and "t" are checked before
 * anything is filled in; the others keep their defaults when absent or of another type.
 */
#include "storage/notice.h"

#include "base/format.h"
#include "base/json.h"

namespace corvantis::storage {

namespace {

void text(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

}  // namespace

base::Result<Notice> ParseNotice(std::string_view payload) {
  // Parses without exceptions. An empty payload, which Listener passes when a notification has
  // none, is refused here too.
  base::Json j = base::Json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::Error::New("notice: not a JSON object"));
  auto k = j.find("k");
  auto t = j.find("t");
  if (k == j.end() || !k->is_string()) return base::Fail(base::Error::New("notice: no kind"));
  // Both "7" in quotes and 7.0 are refused; only 7 is an integer.
  if (t == j.end() || !t->is_number_integer()) return base::Fail(base::Error::New("notice: no task id"));
  Notice n;
  n.Kind = k->get<std::string>();
  n.TaskID = t->get<int64_t>();
  text(j, "o", n.Origin);
  text(j, "from", n.From);
  text(j, "to", n.To);
  text(j, "role", n.Role);
  text(j, "agent", n.Agent);
  text(j, "status", n.Status);
  if (auto id = j.find("id"); id != j.end() && id->is_number_integer()) n.HistoryID = id->get<int64_t>();
  return n;
}

}  // namespace corvantis::storage
