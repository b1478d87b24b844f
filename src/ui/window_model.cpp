/*
 * Keeps the chat tabs and the selected task as plain data and turns user input, bus events and
 * load results into Canvas calls. Nothing is read here: handlers ask loads_, and ListLoaded or
 * TaskLoaded brings the answer later, when the selection may have moved on. Making a tab current
 * is a round trip too, since ShowTab asks and current_ changes when ActivateTab reports back.
 * Replies find their tab through forward_, live transcript entries pass through append, and live_
 * keeps state lines so the panel can be rebuilt for whichever task is selected.
 */
#include "ui/window_model.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "ui/texts.h"

namespace corvantis::ui {

namespace {

// Live state lines kept for all tasks together.
constexpr std::size_t kLiveLines = 4000;

// Matched exactly, so a status outside this list counts as unfinished and raises no notification.
bool finalStatus(std::string_view s) {
  return s == "success" || s == "failed" || s == "timeout" || s == "aborted" || s == "cancelled";
}

std::string firstLine(const std::string& text) {
  std::string out = text.substr(0, text.find('\n'));
  if (out.size() > 200) out = std::string(base::CutUTF8(out, 200, base::Keep::Head)) + "…";
  return out;
}

}  // namespace

Marks PlainMarks() { return Marks{"Вы: ", "Corvantis: ", "Вопрос: "}; }

std::string ClockText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[8];
  // The remainders bound both fields to two digits, so the text fits the buffer: 9 hours 5 minutes
  // gives "09:05", five characters and the terminator.
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100);
  return buf;
}

WindowModel::WindowModel(Canvas& canvas, Loads& loads, std::function<std::time_t()> now)
    : canvas_(canvas), loads_(loads), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::time(nullptr); };
}

void WindowModel::Start(const std::vector<int64_t>& taskTabs) {
  loads_.LoadList();
  NewChat();
  for (int64_t id : taskTabs) {
    // Repeated ids are asked for once: {5, 0, 5} gives a single load of 5. The false stored next
    // means its tab, added by TaskLoaded, does not take over from the free chat.
    if (id <= 0 || opening_.contains(id)) continue;
    opening_[id] = false;
    loads_.LoadTask(id, true);
  }
}

// The pointer goes into tabs_, so adding or erasing a tab may leave it dangling; copy what is
// still needed before doing either.
WindowModel::Tab* WindowModel::find(const chat::Address& addr) {
  for (auto& t : tabs_) {
    if (t.S.Address == addr) return &t;
  }
  return nullptr;
}

const WindowModel::Tab* WindowModel::Find(const chat::Address& addr) const {
  return const_cast<WindowModel*>(this)->find(addr);
}

std::string WindowModel::Caption(const Tab& t) {
  if (t.Unread <= 0) return t.S.Title;
  return "(" + std::to_string(t.Unread) + ") " + t.S.Title;
}

void WindowModel::setCaption(const Tab& t) { canvas_.SetTab(t.S.Address, Caption(t), t.S.BoundTask); }

std::vector<int64_t> WindowModel::TaskTabs() const {
  std::vector<int64_t> out;
  for (const auto& t : tabs_) {
    if (t.S.BoundTask > 0) out.push_back(t.S.BoundTask);
  }
  return out;
}

WindowModel::Tab& WindowModel::addTab(Session s) {
  tabs_.push_back(Tab{std::move(s), {}, 0, {}});
  Tab& t = tabs_.back();
  canvas_.AddTab(t.S.Address, Caption(t), t.S.BoundTask);
  return t;
}

void WindowModel::NewChat() {
  ++nextSess_;
  Tab& t = addTab(NewFreeSession(SessionAddress(nextSess_)));
  canvas_.ShowTab(t.S.Address);
}

void WindowModel::CloseTab(const chat::Address& addr) {
  auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const Tab& t) { return t.S.Address == addr; });
  if (it == tabs_.end()) return;
  const std::size_t index = static_cast<std::size_t>(it - tabs_.begin());
  tabs_.erase(it);
  // Dropping forwards that end at the closed tab sends later replies back to the tab they were
  // addressed to.
  std::erase_if(forward_, [&](const auto& kv) { return kv.first == addr || kv.second == addr; });
  canvas_.RemoveTab(addr);
  // A window always has a tab to type in.
  if (tabs_.empty()) {
    NewChat();
    return;
  }
  // The erase moved the right neighbour into index, so closing tab 1 of 0 to 2 shows the former 2,
  // while closing 2 gives min(2, 1), the new last tab.
  if (current_ == addr) canvas_.ShowTab(tabs_[std::min(index, tabs_.size() - 1)].S.Address);
}

void WindowModel::ActivateTab(const chat::Address& addr) {
  Tab* t = find(addr);
  if (!t) return;
  current_ = addr;
  // While the window is inactive the count stays, because the user has not seen the tab yet;
  // SetActive clears it later.
  if (active_ && t->Unread > 0) {
    t->Unread = 0;
    setCaption(*t);
  }
  if (t->S.BoundTask > 0 && t->S.BoundTask != selected_) select(t->S.BoundTask);
}

void WindowModel::SetActive(bool active) {
  active_ = active;
  if (!active) return;
  if (Tab* t = find(current_); t && t->Unread > 0) {
    t->Unread = 0;
    setCaption(*t);
  }
}

void WindowModel::PickTask(int64_t id) {
  if (id <= 0) return;
  for (const auto& t : tabs_) {
    if (t.S.BoundTask == id) {
      canvas_.ShowTab(t.S.Address);
      // ShowTab may already have led to ActivateTab and selected the task; the check saves a
      // second load.
      if (selected_ != id) select(id);
      return;
    }
  }
  // A desktop task gets its tab once its history is read; others only show their state.
  opening_[id] = true;
  // Done here instead of through select, which asks without the history that TaskLoaded needs to
  // open a tab.
  selected_ = id;
  shown_.reset();
  canvas_.SelectTask(id);
  loads_.LoadTask(id, true);
}

void WindowModel::select(int64_t id) {
  selected_ = id;
  shown_.reset();
  canvas_.SelectTask(id);
  loads_.LoadTask(id, false);
}

std::optional<Session> WindowModel::Submit(const chat::Address& addr, const std::string& text) {
  Tab* t = find(addr);
  const std::string trimmed(base::TrimSpace(text));
  if (!t || trimmed.empty()) return std::nullopt;
  t->LastSent = trimmed;
  lastTab_[t->S.UserID] = addr;
  // Writing in a tab again ends its forward, so the answer comes back to this tab.
  forward_.erase(addr);
  append(*t, entry(marks_.User, trimmed, false, now_()));
  return t->S;
}

chat::Address WindowModel::resolve(const chat::Address& addr) const {
  auto it = forward_.find(addr);
  return it == forward_.end() ? addr : it->second;
}

RichText WindowModel::entry(const std::string& mark, const std::string& text, bool markdown,
                            std::time_t at) const {
  RichText out(at > 0 ? ClockText(at) + " " + mark : mark);
  out.Add(text, markdown);
  return out;
}

void WindowModel::append(Tab& t, const RichText& e) {
  RichText add = e;
  add.Add("\n\n");
  t.Text.Add(add);
  // Capping changes text already drawn, so the canvas then gets null and redraws the whole
  // transcript instead of adding the new piece.
  const bool capped = t.Text.Cap(kTextCap);
  canvas_.Transcript(t.S.Address, t.Text, capped ? nullptr : &add);
  if (t.S.Address != current_ || !active_) {
    ++t.Unread;
    setCaption(t);
  }
}

void WindowModel::Draft(const chat::Address& addr, const std::string& soFar) {
  Tab* t = find(resolve(addr));
  if (!t || (soFar.empty() && !t->Drafting)) return;
  t->Drafting = !soFar.empty();
  if (!t->Drafting) {
    canvas_.ShowDraft(t->S.Address, "");
    return;
  }
  // Starts 600 bytes from the end, then steps over UTF-8 continuation bytes so the text does not
  // begin inside a character. With 1000 bytes it starts at 400, or at 401 if that byte is the
  // second half of a two-byte letter.
  size_t from = soFar.size() > kDraftShown ? soFar.size() - kDraftShown : 0;
  while (from < soFar.size() && (static_cast<unsigned char>(soFar[from]) & 0xC0) == 0x80) ++from;
  canvas_.ShowDraft(t->S.Address, marks_.Bot + (from > 0 ? "…" : "") + soFar.substr(from));
}

void WindowModel::Deliver(const chat::Address& addr, const chat::Message& msg, bool question) {
  Tab* t = find(resolve(addr));
  if (!t) return;
  // The draft goes before the finished reply is appended, or the same text would show twice.
  if (t->Drafting) {
    t->Drafting = false;
    canvas_.ShowDraft(t->S.Address, "");
  }
  std::string text = msg.Text;
  for (const auto& o : msg.Options) text += "\n" + o.Label;
  append(*t, entry(question ? marks_.Ask : marks_.Bot, text, true, now_()));
  if (question && !active_) canvas_.Notify("Corvantis: " + t->S.Title, firstLine(msg.Text));
}

RichText WindowModel::renderHistory(const TaskView& v) const {
  RichText out;
  if (v.History) {
    for (const auto& h : *v.History) {
      const bool user = h.Role == "user";
      out.Add(entry(user ? marks_.User : marks_.Bot, h.Content, !user,
                    h.CreatedAt.IsZero() ? 0 : static_cast<std::time_t>(h.CreatedAt.Unix())));
      out.Add("\n\n");
    }
  }
  for (const auto& t : v.Traces) out.Add("— " + t.Agent + " (" + t.Status + ")\n");
  return out;
}

void WindowModel::TaskCreated(const events::TaskCreated& ev) {
  loads_.LoadList();
  // The tab the user started it from: bound when it was free, else a new tab for the new task.
  Tab* from = nullptr;
  // The tab last written from wins, followed through its forward; failing that, the first free tab
  // of the same user is taken.
  if (auto it = lastTab_.find(ev.ChatID); it != lastTab_.end()) from = find(resolve(it->second));
  if (!from) {
    for (auto& t : tabs_) {
      if (t.S.UserID == ev.ChatID && t.S.BoundTask == 0) {
        from = &t;
        break;
      }
    }
  }
  if (from && from->S.BoundTask == 0) {
    from->S.BoundTask = ev.ID;
    from->S.Title = "Задача #" + std::to_string(ev.ID);
    setCaption(*from);
    if (from->S.Address == current_ || selected_ == 0) select(ev.ID);
    return;
  }
  if (from && from->S.BoundTask != ev.ID) {
    // Copied because addTab may reallocate tabs_ and leave from dangling.
    const chat::Address old = from->S.Address;
    ++nextSess_;
    storage::Task task;
    task.ID = ev.ID;
    task.ChatID = ev.ChatID;
    task.Title = ev.Title;
    Tab& t = addTab(NewTaskSession(SessionAddress(nextSess_), task));
    // The user wrote in the old tab, so the router's replies still name it; they go to the new tab
    // until Submit sees fresh input in the old one.
    forward_[old] = t.S.Address;
    const chat::Address addr = t.S.Address;
    if (old == current_) {
      canvas_.ShowTab(addr);
    }
    select(ev.ID);
    return;
  }
  if (selected_ == 0) select(ev.ID);
}

void WindowModel::TaskUpdated(const events::TaskUpdated& ev) {
  loads_.LoadList();
  if (ev.ID == selected_) loads_.LoadTask(ev.ID, false);
}

void WindowModel::TaskDeleted(const events::TaskDeleted& ev) {
  loads_.LoadList();
  std::erase_if(live_, [&](const auto& l) { return l.first == ev.ID; });
  if (ev.ID != selected_) return;
  selected_ = 0;
  shown_.reset();
  canvas_.SelectTask(0);
  canvas_.ShowDetail(nullptr);
  state_ = StateText({});
  canvas_.SetState(state_);
}

void WindowModel::TaskStatusChanged(const events::TaskStatusChanged& ev) {
  loads_.LoadList();
  if (ev.ID == selected_) loads_.LoadTask(ev.ID, false);
  const std::string line = TaskStatusText(ev.ID, ev.From, ev.To);
  stateLine(ev.ID, line);
  // A repeated event such as "failed" to "failed" stays silent; "running" to "failed" notifies.
  if (!active_ && finalStatus(ev.To) && ev.From != ev.To) canvas_.Notify("Corvantis", line);
}

void WindowModel::HistoryAppended(const events::HistoryAppended& ev) {
  const bool fromUser = ev.Role == "user";
  for (auto& t : tabs_) {
    if (t.S.BoundTask != ev.TaskID) continue;
    // The tab the user wrote from shows their text already and gets the answer through Deliver.
    auto last = lastTab_.find(t.S.UserID);
    if (last != lastTab_.end()) {
      // Say the user wrote in A, which now forwards to B, bound to the new task. B lacks the
      // user's text, so it is added; the answer reaches B through Deliver, so here it is skipped.
      const chat::Address skip = fromUser ? last->second : resolve(last->second);
      if (skip == t.S.Address) continue;
    }
    append(t, entry(fromUser ? marks_.User : marks_.Bot, ev.Content, !fromUser, now_()));
  }
}

void WindowModel::TraceAppended(const events::TraceAppended& ev) {
  stateLine(ev.TaskID, TraceLine(ev.Agent, ev.Status));
}

void WindowModel::AgentActivity(const events::AgentActivity& ev) {
  stateLine(ev.TaskID, ActivityLine(ev.Agent, ev.Stage));
}

void WindowModel::stateLine(int64_t task, const std::string& line) {
  // Kept for unselected tasks as well, so stateFor can show these lines once the task is selected.
  // The limit is shared, so a busy task can push out the lines of a quiet one.
  live_.emplace_back(task, line);
  while (live_.size() > kLiveLines) live_.pop_front();
  if (task != selected_ || selected_ == 0) return;
  state_ += line + "\n";
  if (state_.size() > kTextCap) {
    CapTail(state_, kTextCap);
    canvas_.SetState(state_);
    return;
  }
  canvas_.AppendState(line);
}

std::string WindowModel::stateFor(const TaskView& v) const {
  std::string out = StateText(v.Traces);
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const auto& l : v.Extra) out += l + "\n";
  for (const auto& [task, line] : live_) {
    if (task == v.ID) out += line + "\n";
  }
  CapTail(out, kTextCap);
  return out;
}

void WindowModel::ListLoaded(const base::Result<std::vector<storage::Task>>& tasks) {
  if (!tasks) {
    base::Log("ui: list tasks: {}", tasks.error());
    return;
  }
  tasks_ = *tasks;
  canvas_.SetTasks(tasks_, selected_);
}

void WindowModel::TaskLoaded(const TaskView& v) {
  // An answer without history leaves the entry waiting, since a plain reload of the same task may
  // arrive before the one that asked for history.
  if (auto it = opening_.find(v.ID); it != opening_.end() && v.History) {
    const bool show = it->second;
    opening_.erase(it);
    if (v.Found && IsDesktopAddress(v.Task.ChatID)) {
      Tab* have = nullptr;
      for (auto& t : tabs_) {
        // TaskCreated may have bound a tab to this task while the load was under way; a second tab
        // would show every entry twice.
        if (t.S.BoundTask == v.ID) have = &t;
      }
      if (!have) {
        ++nextSess_;
        have = &addTab(NewTaskSession(SessionAddress(nextSess_), v.Task));
        have->Text = renderHistory(v);
        have->Text.Cap(kTextCap);
        canvas_.Transcript(have->S.Address, have->Text, nullptr);
      }
      if (show) canvas_.ShowTab(have->S.Address);
    }
  }
  // Answers for a task that is no longer selected stop here, so they cannot overwrite the panels
  // of the current one.
  if (v.ID != selected_) return;
  if (!v.Found) {
    shown_.reset();
    canvas_.ShowDetail(nullptr);
    state_ = StateText({});
    canvas_.SetState(state_);
    return;
  }
  shown_ = v;
  canvas_.ShowDetail(&v.Task);
  if (v.TracesRead) {
    state_ = stateFor(v);
    canvas_.SetState(state_);
  }
}

}  // namespace corvantis::ui
