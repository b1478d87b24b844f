/*
 * Turns the registry's snapshot of a task into chat text: the agent, the time since its last step
 * and up to three recent text steps, newest first.
 */
#include "app/live_probe.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"

namespace corvantis::app {

std::pair<std::string, bool> LiveProbe::Probe(int64_t taskID) {
  if (!reg_) return {"", false};
  auto snap = reg_->Snap(taskID);
  if (!snap) return {"", false};
  std::string out = base::Format("Агент **{}** активен", snap->Agent);
  auto since = std::chrono::system_clock::now() - snap->Last;
  // Rounds to the nearest second: 400 ms gives 0 and the age is left out, 1.6 s shows as 2.
  auto secs = std::chrono::round<std::chrono::seconds>(since);
  if (secs.count() > 0) out += base::Format(" (последний шаг {} назад)", base::FormatDuration(secs));
  int shown = 0;
  for (auto it = snap->Steps.rbegin(); it != snap->Steps.rend() && shown < 3; ++it) {
    if (it->Type != "text") continue;
    std::string t(base::TrimSpace(it->Text));
    if (t.empty()) continue;
    if (t.size() > 140) t = std::string(base::CutUTF8(t, 140)) + "…";
    std::replace(t.begin(), t.end(), '\n', ' ');
    out += "\n▸ " + t;
    ++shown;
  }
  return {out, true};
}

}  // namespace corvantis::app
