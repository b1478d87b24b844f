/*
 * Turns a dialogue and a task draft into the analyst agent's next decision. Decide renders the
 * prompt, has run call the agent and record a trace, then extracts JSON from the reply, decodes,
 * logs and validates it, and lays the non-empty fields over the draft. Decoding is strict for
 * plain strings and questions but lenient for repos and steps, which stay raw JSON until reposList
 * and stepsList read them. While the agent writes, a text watcher in the context gets a readable
 * preview instead of JSON.
 */
#include "analyst/analyst.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "core/core.h"
#include "opencode/extract.h"

namespace corvantis::analyst {

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A string member: absent or null leaves it empty; any other type fails the whole answer.
base::Error readString(const base::Json& obj, std::string_view key, std::string& out) {
  const base::Json* v = base::FindCI(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return base::Err("json: cannot unmarshal {} into field {} of type string", std::string(v->type_name()),
                     std::string(key));
  out = v->get<std::string>();
  return {};
}

// No value means the wrong shape, which differs from an empty list. One bad item refuses the whole
// list.
std::optional<std::vector<storage::Step>> decodeSteps(const base::Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<storage::Step> out;
  for (const auto& item : v) {
    if (item.is_null()) {
      // A null item becomes a blank step, which stepsList later drops for having no title.
      out.push_back({});
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    storage::Step s;
    if (readString(item, "title", s.Title) || readString(item, "ac", s.AC)) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Fails on the first string member or question of the wrong type. Unknown members are ignored, and
// absent ones leave their field empty.
base::Result<AnalystResponse> DecodeResponse(const base::Json& obj) {
  if (!obj.is_object()) return base::Fail(base::Error::New("json: answer is not an object"));
  AnalystResponse r;
  // Pairs each key with its field in r. The pointers refer to the local r, so the table must not
  // outlive it.
  struct {
    const char* key;
    std::string* field;
  } strings[] = {{"phase", &r.Phase}, {"title", &r.Title},           {"goal", &r.Goal},
                 {"repo", &r.Repo},   {"why", &r.Why},               {"ac", &r.AC},
                 {"chat_reply", &r.ChatReply}, {"abort_reason", &r.AbortReason}};
  for (auto& s : strings)
    if (auto err = readString(obj, s.key, *s.field)) return base::Fail(err);
  if (const base::Json* q = base::FindCI(obj, "questions"); q && !q->is_null()) {
    if (!q->is_array()) return base::Fail(base::Error::New("json: cannot unmarshal questions into []string"));
    for (const auto& item : *q) {
      if (item.is_null()) {
        // A null question still counts as one, with empty text.
        r.Questions.emplace_back();
        continue;
      }
      if (!item.is_string()) return base::Fail(base::Error::New("json: cannot unmarshal questions item into string"));
      r.Questions.push_back(item.get<std::string>());
    }
  }
  // Kept as raw JSON, so an unexpected shape here does not fail an otherwise good answer.
  if (const base::Json* v = base::FindCI(obj, "repos")) r.Repos = *v;
  if (const base::Json* v = base::FindCI(obj, "steps")) r.Steps = *v;
  return r;
}

// Accepts an array of names or one comma-separated string; anything else gives an empty list,
// which callers treat as "not stated".
std::vector<std::string> AnalystResponse::reposList() const {
  if (!Repos) return {};
  if (Repos->is_array()) {
    std::vector<std::string> out;
    // One item that is neither string nor null discards the whole array, so a partly read list is
    // never taken for the full one.
    bool ok = true;
    for (const auto& item : *Repos) {
      if (item.is_string()) out.push_back(item.get<std::string>());
      else if (item.is_null()) out.emplace_back();
      else ok = false;
    }
    if (ok) return out;
    return {};
  }
  if (Repos->is_string()) {
    std::vector<std::string> out;
    std::string s = Repos->get<std::string>();
    size_t start = 0;
    // For "api, web" the first pass takes "api" and moves start to 4; the second finds no comma,
    // takes " web", trims it and stops. Empty pieces, as in "api,,web", are skipped.
    while (true) {
      size_t comma = s.find(',', start);
      std::string piece = trim(std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  return {};
}

// Accepts an array, or a string that itself holds the array as JSON text. Only steps with a title
// are returned, so a caller can test for emptiness to learn whether there is anything to use.
std::vector<storage::Step> AnalystResponse::stepsList() const {
  if (!Steps) return {};
  std::optional<std::vector<storage::Step>> steps = decodeSteps(*Steps);
  if (!steps && Steps->is_string()) {
    std::string text = trim(Steps->get<std::string>());
    if (!text.empty()) {
      // Malformed text throws; the exception is swallowed and the result is simply no steps.
      try {
        steps = decodeSteps(base::Json::parse(text));
      } catch (const std::exception&) {
      }
    }
  }
  std::vector<storage::Step> out;
  if (steps)
    for (auto& s : *steps)
      if (!s.Title.empty()) out.push_back(std::move(s));
  return out;
}

// An empty error means the answer is usable. Each phase has its own minimum: something to say for
// ask, a changed field for propose, nothing more for ready and abort.
base::Error validateResponse(const AnalystResponse& r) {
  if (r.Phase == "ask") {
    if (r.ChatReply.empty() && r.Questions.empty())
      return base::Error::New("phase=ask, но нет ни chat_reply, ни questions");
    return {};
  }
  if (r.Phase == "propose") {
    bool changed = !r.Title.empty() || !r.Goal.empty() || r.Repos.has_value() || !r.Why.empty() || !r.AC.empty() ||
                   !r.stepsList().empty();
    if (!changed) return base::Error::New("phase=propose, но нет ни одного изменённого поля");
    return {};
  }
  if (r.Phase == "ready" || r.Phase == "abort") return {};
  return base::Err("неизвестный phase={}", base::Quote(r.Phase));
}

// One line for the log holding just the fields that were filled in, for example "phase=ask,
// questions=[A | B]". Repos and steps are shown as their list readers understand them, not as raw
// JSON.
std::string formatVerdict(const AnalystResponse& r) {
  std::string out = "phase=" + r.Phase;
  if (!r.ChatReply.empty()) out += ", chat_reply=" + r.ChatReply;
  if (!r.Questions.empty()) out += ", questions=[" + join(r.Questions, " | ") + "]";
  if (!r.Title.empty()) out += ", title=" + r.Title;
  if (!r.Goal.empty()) out += ", goal=" + r.Goal;
  if (!r.Repo.empty()) out += ", repo=" + r.Repo;
  if (auto repos = r.reposList(); !repos.empty()) out += ", repos=[" + join(repos, ", ") + "]";
  if (!r.Why.empty()) out += ", why=" + r.Why;
  if (!r.AC.empty()) out += ", ac=" + r.AC;
  if (auto steps = r.stepsList(); !steps.empty()) {
    std::vector<std::string> parts;
    for (const auto& s : steps) parts.push_back(s.AC.empty() ? s.Title : s.Title + " → " + s.AC);
    out += ", steps=[" + join(parts, " | ") + "]";
  }
  if (!r.AbortReason.empty()) out += ", abort_reason=" + r.AbortReason;
  return out;
}

// One line per message, oldest or newest first just as given. Roles other than user and assistant
// appear under their own name.
std::string formatHistory(const std::vector<core::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.Role == "user") out += "Пользователь: ";
    else if (m.Role == "assistant") out += "Ты: ";
    else out += m.Role + ": ";
    out += m.Content;
    out += '\n';
  }
  return out;
}

// Store is not set here. Until it is, run calls the agent without recording a trace.
Analyst::Analyst(std::shared_ptr<opencode::OpenCodeRunner> runner, std::string worktree, std::string agent,
                 std::shared_ptr<events::Publisher> ev)
    : Runner(std::move(runner)), Worktree(std::move(worktree)), Agent(std::move(agent)), Events(std::move(ev)) {}

namespace {

// The analyst writes its decision as JSON: whoever watches the answer being written sees the
// reply it will become (the chat reply and the questions so far), never the JSON.
base::ContextPtr readableDraft(const base::ContextPtr& ctx) {
  auto watch = opencode::TextWatchFrom(ctx);
  if (!watch) return ctx;
  // The callback gets the whole text so far, not the new piece, so the preview is rebuilt each
  // time. The captured shown keeps the last preview between calls, which is why the lambda is
  // mutable.
  return opencode::WithTextWatch(ctx, [watch, shown = std::string()](const std::string& soFar) mutable {
    core::Decision d;
    auto reply = opencode::PartialStrings(soFar, "chat_reply");
    if (!reply.empty()) d.ChatReply = reply[0];
    d.Questions = opencode::PartialStrings(soFar, "questions");
    // Nothing readable has arrived yet, perhaps only the phase, so the watcher is not called.
    if (d.ChatReply.empty() && d.Questions.empty()) return;
    std::string text = core::buildAskReply(static_cast<int>(d.Questions.size()), d);
    // Text that grows in other fields leaves the preview unchanged and is not sent again.
    if (text == shown) return;
    shown = text;
    watch(text);
  });
}

}  // namespace

// The trace is created before the agent starts, so a run in progress already has a record; usage,
// session, output and status are filled in afterwards. Errors from those updates are dropped, and
// the runner's result is returned as it came.
base::Result<opencode::Result> Analyst::run(const base::ContextPtr& outer, int64_t taskID, const std::string& agent,
                                            std::string& prompt) const {
  const base::ContextPtr ctx = readableDraft(outer);
  if (!Store || taskID <= 0) return Runner->Run(ctx, prompt, Worktree, agent, "");
  storage::Trace trace;
  trace.TaskID = taskID;
  trace.Agent = agent;
  trace.Prompt = prompt;
  auto id = Store->AppendTrace(ctx, trace);
  if (!id) {
    // The decision matters more than its record.
    base::Log("analyst: task {}: трасса: {}", taskID, id.error());
    return Runner->Run(ctx, prompt, Worktree, agent, "");
  }
  // Captures locals by reference, so it is valid only while this call is running.
  auto watch = [&](const model::Usage& total) {
    (void)Store->UpdateTraceUsage(ctx, *id, total);
    return true;
  };
  auto res = Runner->Run(opencode::WithUsageWatch(ctx, watch), prompt, Worktree, agent, "");
  if (res && !res->SessionID.empty()) (void)Store->UpdateTraceSessionID(ctx, *id, res->SessionID);
  // Judges the run, not the answer: a reply that Decide later rejects as bad JSON still has a
  // success trace. A runner error, or any ending besides Answered and Abandoned, counts as failed.
  const model::TraceStatus status = !res ? model::TraceFailed
                                    : res->RC == opencode::RunEnd::Abandoned ? model::TraceTimeout
                                    : res->RC == opencode::RunEnd::Answered ? model::TraceSuccess
                                                    : model::TraceFailed;
  (void)Store->UpdateTraceOutput(ctx, *id, res ? res->Stdout : res.error().Message());
  (void)Store->UpdateTraceStatus(ctx, *id, status);
  return res;
}

// Each failure is prefixed with its kind: ErrNotReady for no dialogue, ErrRun for the agent run,
// ErrDecode for unreadable output, ErrInvalid for a template or content problem. The task is a
// copy, so the caller's own stays unchanged.
base::Result<core::Decision> Analyst::Decide(const base::ContextPtr& ctx, const std::vector<core::Message>& history,
                                             storage::Task task, bool force) {
  const std::string agent = Agent.empty() ? "analyst" : Agent;
  // Published before the checks, so even a call refused for an empty history is announced.
  if (Events) Events->Publish(events::AgentActivity{task.ID, agent, "decide"});
  if (history.empty() && !force) return base::Fail(base::Err("{}: пустая история диалога", ErrNotReady));

  TemplateData data;
  data.Title = task.Title;
  data.Goal = task.Goal;
  data.Repos = task.Repos;
  // The single Repo stands in only when the list is empty.
  if (data.Repos.empty() && !task.Repo.empty()) data.Repos = {task.Repo};
  data.Why = task.Why;
  data.AC = task.AC;
  data.Steps = task.Steps;
  data.History = formatHistory(history);
  data.Force = force;
  auto prompt = RenderPrompt(data);
  if (!prompt) return base::Fail(base::Err("{}: шаблон: {}", ErrInvalid, prompt.error()));

  if (!Runner) return base::Fail(base::Err("{}: runner is not set", ErrRun));
  auto res = run(ctx, task.ID, agent, *prompt);
  if (!res) return base::Fail(base::Err("{}: {}", ErrRun, res.error()));
  // A run can return a result without having answered; its output is then not read as a decision.
  if (res->RC != opencode::RunEnd::Answered) {
    return base::Fail(base::Err("{}: rc={}", ErrRun, std::to_underlying(res->RC)));
  }

  std::optional<base::Json> found = opencode::ExtractJSON(opencode::ExtractVerdict(res->Stdout));
  if (!found) return base::Fail(base::Err("{}: нет JSON в выводе аналитика", ErrDecode));
  // Round trip through text, as the answer record is decoded from JSON text.
  base::Json obj;
  // dump throws on text that is not valid UTF-8, which is reported here as a decoding error.
  try {
    obj = base::Json::parse(found->dump());
  } catch (const std::exception& e) {
    return base::Fail(base::Err("{}: marshal: {}", ErrDecode, e.what()));
  }
  auto resp = DecodeResponse(obj);
  if (!resp) return base::Fail(base::Err("{}: {}", ErrDecode, resp.error()));

  std::string verdict = formatVerdict(*resp);
  if (verdict.size() > 2000) {
    // Keep the tail, starting on a character boundary.
    size_t from = verdict.size() - 2000;
    while (from < verdict.size() && (static_cast<unsigned char>(verdict[from]) & 0xC0) == 0x80) ++from;
    verdict = verdict.substr(from);
  }
  base::Log("analyst: вердикт: {}", verdict);

  // Checked after logging, so a rejected verdict can still be found in the log.
  if (auto err = validateResponse(*resp)) return base::Fail(base::Err("{}: {}", ErrInvalid, err));

  core::Decision d;
  d.Phase = resp->Phase;
  d.Questions = resp->Questions;
  d.ChatReply = resp->ChatReply;
  // Starts from the current task and replaces only what the answer filled in, so an empty field
  // never erases what is already there.
  d.Draft = task;
  if (!resp->Title.empty()) d.Draft.Title = resp->Title;
  if (!resp->Goal.empty()) d.Draft.Goal = resp->Goal;
  if (!resp->Repo.empty()) d.Draft.Repo = resp->Repo;
  // The list wins over a single repo and keeps both fields in step: "api" and "web" also set Repo
  // to "api,web".
  if (auto repos = resp->reposList(); !repos.empty()) {
    d.Draft.Repos = repos;
    d.Draft.Repo = join(repos, ",");
  }
  if (!resp->Why.empty()) d.Draft.Why = resp->Why;
  if (!resp->AC.empty()) d.Draft.AC = resp->AC;
  // New steps replace the old list as a whole; they are not merged.
  if (auto steps = resp->stepsList(); !steps.empty()) d.Draft.Steps = steps;
  return d;
}

}  // namespace corvantis::analyst
