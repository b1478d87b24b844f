/*
 * Builds display strings from task and trace fields by plain concatenation, with fixed fallbacks
 * for empty titles, missing traces and unknown words. UpperCase and CapTail treat UTF-8 by whole
 * characters; the agent line builders use the former for names.
 */
#include "ui/texts.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace corvantis::ui {

// The word is trimmed and lowered before matching, so " WARN " gives "warning"; anything unlisted
// falls to "info".
std::string NormalizeLogLevel(std::string_view level) {
  const std::string l = base::ToLower(base::TrimSpace(level));
  if (l == "err" || l == "error" || l == "fatal") return "error";
  if (l == "warn" || l == "warning") return "warning";
  if (l == "debug" || l == "trace") return "debug";
  return "info";
}

std::string StateText(const std::vector<storage::Trace>& traces) {
  if (traces.empty()) return "Нет активных агентов.";
  std::string out;
  for (const auto& t : traces) {
    out += TraceLine(t.Agent, t.Status);
    if (!t.SessionID.empty()) out += " (session " + t.SessionID + ")";
    out += '\n';
  }
  return out;
}

std::string StatusBadge(std::string_view status) {
  if (status == "ready" || status == "approved") return "🟡";
  if (status == "collecting" || status == "running") return "⏳";
  if (status == "success") return "✅";
  if (status == "failed" || status == "aborted") return "❌";
  if (status == "cancelled") return "🚫";
  return "•";
}

// The badge follows the new status: 5, "running", "failed" gives "❌ #5: running → failed".
std::string TaskStatusText(int64_t id, std::string_view from, std::string_view to) {
  std::string out = StatusBadge(to);
  out += " #" + std::to_string(id) + ": ";
  out += from;
  out += " → ";
  out += to;
  return out;
}

std::string TaskDetailText(const storage::Task& task) {
  std::string out = "Цель: " + task.Goal;
  if (!task.Repos.empty()) {
    out += "\nРепозитории: ";
    for (std::size_t i = 0; i < task.Repos.size(); ++i) {
      if (i) out += ", ";
      out += task.Repos[i];
    }
  }
  return out;
}

std::string TaskTitle(const storage::Task& task) { return task.Title.empty() ? "(без названия)" : task.Title; }

std::string HowToStart() {
  return "Как начать: напишите /start (или нажмите «Новая») и опишите задачу своими словами. "
         "Аналитик задаст вопросы и предложит план; «Создавай» запускает работу.\n\n"
         "Enter — отправить, Shift+Enter — новая строка, ↑ — последнее сообщение. "
         "Ctrl+N — новый чат, Ctrl+W — закрыть вкладку, Ctrl+F — поиск, Ctrl+Q — выход.";
}

std::string TraceLine(std::string_view agent, std::string_view status) {
  std::string out = UpperCase(agent);
  out += ": ";
  out += status;
  return out;
}

std::string ActivityLine(std::string_view agent, std::string_view stage) {
  std::string out = UpperCase(agent);
  out += " → ";
  out += stage;
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = base::DecodeRune(text, i, c);
    // Length 0 means no character could be decoded here; copying one byte keeps it and moves i on,
    // so the loop ends.
    if (len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // The upper-case form may take a different number of bytes, so i advances by the length read
    // and the reserved size is only an estimate.
    base::AppendRune(base::UpperRune(c), out);
    i += len;
  }
  return out;
}

bool CapTail(std::string& text, std::size_t max) {
  if (text.size() <= max) return false;
  // The size is taken before the erase because the cut is measured on text itself. For "éa", 3
  // bytes, a max of 2 would start inside "é", so 1 byte is kept and 2 go.
  const std::size_t kept = base::CutUTF8(text, max, base::Keep::Tail).size();
  text.erase(0, text.size() - kept);
  return true;
}

}  // namespace corvantis::ui
