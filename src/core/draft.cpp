// The draft merge, the consent words and the texts built from a decision or a task.
#include <array>
#include <string>

#include "core/core.h"
#include "base/text.h"

namespace corvantis::core {
namespace {

constexpr std::array<std::string_view, 6> kConsentWords = {"создавай", "подтверждаю", "создать",
                                                           "ок",       "давай",       "go"};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// The whole message has to equal one of the words after trimming and lower-casing: " Go " matches,
// while "go ahead" does not. Entries added to the list must be lower case, or they can never
// match.
bool isConsent(std::string_view text) {
  std::string word = base::ToLower(base::TrimSpace(text));
  for (auto w : kConsentWords) {
    if (word == w) return true;
  }
  return false;
}

void applyDraft(storage::Task& task, const storage::Task& draft) {
  if (!draft.Title.empty()) task.Title = draft.Title;
  if (!draft.Goal.empty()) task.Goal = draft.Goal;
  if (!draft.Repo.empty()) task.Repo = draft.Repo;
  if (!draft.Why.empty()) task.Why = draft.Why;
  if (!draft.AC.empty()) task.AC = draft.AC;
  // Handled after the single name, so a draft that carries both ends with the list's names: {"a",
  // "b"} leaves "a,b" in the task's Repo.
  if (!draft.Repos.empty()) {
    task.Repos = draft.Repos;
    // The single-name column mirrors the list so older readers see every repository.
    task.Repo = join(draft.Repos, ",");
  }
  if (!draft.Steps.empty()) task.Steps = draft.Steps;
}

std::string buildAskReply(int limit, const Decision& decision) {
  std::string out = decision.ChatReply.empty() ? std::string("Уточню детали.") : decision.ChatReply;
  // A limit of zero or less shows no question; casting a negative one straight to size_t would
  // turn it into a huge limit.
  size_t shown = limit > 0 ? static_cast<size_t>(limit) : 0;
  for (size_t i = 0; i < decision.Questions.size() && i < shown; ++i) {
    out += '\n';
    out += std::to_string(i + 1);
    out += ". ";
    out += decision.Questions[i];
  }
  // With 7 questions and a limit of 5, the reply numbers 1 to 5 and ends with this line. With a
  // limit of 0, a single question is enough to add it.
  if (decision.Questions.size() > shown) out += "\n(и ещё вопросы по ходу)";
  return out;
}

std::string formatSummary(const storage::Task& task) {
  std::string out = "📋 **Черновик задачи #" + std::to_string(task.ID) + "** готов.\n\n";
  if (!task.Title.empty()) out += "**Название:** " + task.Title + "\n";
  std::vector<std::string> repos = task.EffectiveRepos();
  if (!repos.empty()) out += "**Репозитории:** " + join(repos, ", ") + "\n";
  if (!task.Goal.empty()) out += "**Цель:** " + task.Goal + "\n";
  if (!task.Why.empty()) out += "**Зачем:** " + task.Why + "\n";
  if (!task.AC.empty()) out += "**Критерии:**\n" + task.AC + "\n";
  out += "\nНапишите «создавай» — или правьте текст.";
  return out;
}

std::optional<int64_t> parseTaskID(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  constexpr int64_t kMax = INT64_MAX;
  for (char c : s) {
    // Signs and inner spaces fail here too, so "-5", "+5" and "1 2" give no number.
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Numbers beyond the 64-bit range are not task numbers.
    if (value > (kMax - digit) / 10) return std::nullopt;
    // Cannot overflow after the test above: at 922337203685477580 a further 7 gives exactly
    // INT64_MAX, while an 8 is turned away.
    value = value * 10 + digit;
  }
  // "0" and "000" end here, since 0 stands for no task elsewhere in the core; "007" passes as 7.
  if (value <= 0) return std::nullopt;
  return value;
}

}  // namespace corvantis::core
