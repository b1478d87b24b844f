/*
 * Converts a task's repositories and steps to the JSON text of their columns and back. Reading
 * fills a local list and moves it into the task only when every element fits, so one bad element
 * gives an empty list, not a partial one. EffectiveRepos then chooses between the list and the
 * single Repo.
 */
#include "storage/models.h"

#include "base/json.h"

namespace corvantis::storage {

namespace {

using OJson = nlohmann::ordered_json;

// Invalid UTF-8 is replaced rather than refused: a write must never fail on a stray byte.
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string Task::ReposJoined() const {
  if (Repos.empty()) return {};
  OJson arr = OJson::array();
  for (const auto& r : Repos) arr.push_back(r);
  return dump(arr);
}

std::string Task::StepsJoined() const {
  if (Steps.empty()) return {};
  OJson arr = OJson::array();
  for (const auto& s : Steps) {
    OJson o = OJson::object();
    // The ordered JSON type keeps insertion order, so the text reads [{"title":"A","ac":"B"}].
    o["title"] = s.Title;
    o["ac"] = s.AC;
    arr.push_back(std::move(o));
  }
  return dump(arr);
}

void Task::SetReposFromDB(std::string_view text) {
  // Cleared before any check, so an early return leaves an empty list and not the previous one.
  Repos.clear();
  if (text.empty()) return;
  base::Json j = base::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  std::vector<std::string> out;
  for (const auto& e : j) {
    // A null counts as an empty name: ["a",null] gives "a" and "", while ["a",1] gives no
    // repositories at all.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return;
    out.push_back(e.get<std::string>());
  }
  Repos = std::move(out);
}

void Task::SetStepsFromDB(std::string_view text) {
  Steps.clear();
  if (text.empty()) return;
  base::Json j = base::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  std::vector<Step> out;
  for (const auto& e : j) {
    if (!e.is_object()) return;
    Step s;
    // Keys match regardless of letter case, as the analyst's answers are read.
    if (const auto* t = base::FindCI(e, "title")) {
      // A missing key or a null leaves the field empty; any other non-text value rejects the whole
      // list.
      if (!t->is_string() && !t->is_null()) return;
      if (t->is_string()) s.Title = t->get<std::string>();
    }
    if (const auto* a = base::FindCI(e, "ac")) {
      if (!a->is_string() && !a->is_null()) return;
      if (a->is_string()) s.AC = a->get<std::string>();
    }
    out.push_back(std::move(s));
  }
  Steps = std::move(out);
}

std::vector<std::string> Task::EffectiveRepos() const {
  if (!Repos.empty()) return Repos;
  if (!Repo.empty()) return {Repo};
  return {};
}

}  // namespace corvantis::storage
