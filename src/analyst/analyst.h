#pragma once
// The analyst: the dialogue's decider, backed by the "analyst" agent.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/decider.h"
#include "events/event.h"
#include "events/store.h"
#include "opencode/runner.h"
#include "storage/models.h"

namespace corvantis::analyst {

inline const base::Error ErrDecode = base::Error::New("A1: decode analyst response");
inline const base::Error ErrRun = base::Error::New("A2: analyst run error");
inline const base::Error ErrInvalid = base::Error::New("A3: invalid analyst response");
inline const base::Error ErrNotReady = base::Error::New("A4: analyst not ready");

struct TemplateData {
  std::string Title;
  std::string Goal;
  std::vector<std::string> Repos;
  std::string Why;
  std::string AC;
  std::vector<storage::Step> Steps;
  std::string History;
  bool Force = false;
};

// The agent's JSON answer. Keys match regardless of letter case; "repos" and "steps" stay raw
// (present-but-null still counts as present).
struct AnalystResponse {
  std::string Phase;
  std::string Title;
  std::string Goal;
  std::string Repo;
  std::optional<base::Json> Repos;
  std::string Why;
  std::string AC;
  std::optional<base::Json> Steps;
  std::vector<std::string> Questions;
  std::string ChatReply;
  std::string AbortReason;

  std::vector<std::string> reposList() const;
  std::vector<storage::Step> stepsList() const;
};

[[nodiscard]] base::Result<AnalystResponse> DecodeResponse(const base::Json& obj);
[[nodiscard]] base::Error validateResponse(const AnalystResponse& r);
std::string formatVerdict(const AnalystResponse& r);
std::string formatHistory(const std::vector<core::Message>& messages);
[[nodiscard]] base::Result<std::string> RenderPrompt(const TemplateData& data);

class Analyst : public core::Decider {
 public:
  Analyst(std::shared_ptr<opencode::OpenCodeRunner> runner, std::string worktree, std::string agent = "analyst",
          std::shared_ptr<events::Publisher> events = nullptr);

  void SetEvents(std::shared_ptr<events::Publisher> events) { Events = std::move(events); }
  // With a store, every decision about a stored task is kept as an "analyst" trace of that task,
  // with what it spent, so the cost of a task includes the dialogue that made it.
  void SetStore(std::shared_ptr<events::Store> store) { Store = std::move(store); }

  [[nodiscard]] base::Result<core::Decision> Decide(const base::ContextPtr& ctx,
                                                    const std::vector<core::Message>& history, storage::Task task,
                                                    bool force) override;

  std::shared_ptr<opencode::OpenCodeRunner> Runner;
  std::string Worktree;
  std::string Agent;
  std::shared_ptr<events::Publisher> Events;
  std::shared_ptr<events::Store> Store;

 private:
  // Runs the agent, behind a trace row when there is a store and a stored task.
  base::Result<opencode::Result> run(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent,
                                     std::string& prompt) const;
};

}  // namespace corvantis::analyst
