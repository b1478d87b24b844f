#pragma once
// An agent runner driven by per-agent scripts, for tests of everything that runs agents
// (analyst, free chat, worker). Every call is recorded.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "opencode/live.h"
#include "opencode/runner.h"

namespace corvantis::testutil {

class ScriptedRunner : public opencode::OpenCodeRunner {
 public:
  struct Call {
    std::string agent, prompt, dir, sessionID;
    bool hadLive = false;  // the context carried a live-activity binding
  };
  using Step = std::function<base::Result<opencode::Result>(const base::ContextPtr&, const Call&)>;

  // Steps of an agent are used in order; the last one repeats. An agent without steps answers
  // "ok" in the session it was given. A step sees the whole call, or only the prompt.
  template <class F>
  void Add(const std::string& agent, F step) {
    Step s;
    if constexpr (std::is_invocable_v<F&, const base::ContextPtr&, const Call&>) {
      s = std::move(step);
    } else {
      s = [f = std::move(step)](const base::ContextPtr& ctx, const Call& c) mutable { return f(ctx, c.prompt); };
    }
    std::lock_guard lk(mu_);
    steps_[agent].push_back(std::move(s));
  }
  // Drops the agent's remaining steps.
  void Reset(const std::string& agent) {
    std::lock_guard lk(mu_);
    steps_.erase(agent);
  }
  void SetTranscript(const std::string& session, base::Result<std::string> text) {
    std::lock_guard lk(mu_);
    transcripts_.insert_or_assign(session, std::move(text));
  }

  base::Result<opencode::Result> Run(const base::ContextPtr& ctx, const std::string& prompt, const std::string& dir,
                                     const std::string& agent, const std::string& sessionID) override {
    Step step;
    Call call{agent, prompt, dir, sessionID, opencode::LiveFrom(ctx).has_value()};
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      auto& q = steps_[agent];
      if (q.empty()) return opencode::Result{opencode::RunEnd::Answered, "ok", sessionID};
      step = q.front();
      if (q.size() > 1) q.pop_front();
    }
    return step(ctx, call);
  }
  base::Result<std::string> SessionMessages(const base::ContextPtr&, const std::string&,
                                            const std::string& sessionID) override {
    std::lock_guard lk(mu_);
    transcriptReads_.push_back(sessionID);
    auto it = transcripts_.find(sessionID);
    if (it == transcripts_.end()) return base::Fail(base::Error::New("session not found"));
    return it->second;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& agent) const {
    std::vector<Call> out;
    for (auto& c : Calls()) {
      if (c.agent == agent) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> TranscriptReads() const {
    std::lock_guard lk(mu_);
    return transcriptReads_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Step>> steps_;
  std::map<std::string, base::Result<std::string>> transcripts_;
  std::vector<Call> calls_;
  std::vector<std::string> transcriptReads_;
};

// A step that answers text ending as rc in session (the call's own session when empty).
inline ScriptedRunner::Step Answer(std::string text, opencode::RunEnd rc = opencode::RunEnd::Answered,
                                   std::string session = "") {
  return [=](const base::ContextPtr&, const ScriptedRunner::Call& c) -> base::Result<opencode::Result> {
    return opencode::Result{rc, text, session.empty() ? c.sessionID : session};
  };
}

// A step that gives back result as it is.
inline ScriptedRunner::Step Returns(base::Result<opencode::Result> result) {
  return [=](const base::ContextPtr&, const ScriptedRunner::Call&) { return result; };
}

// A step whose run cannot be carried out.
inline ScriptedRunner::Step Fails(std::string message) {
  return [=](const base::ContextPtr&, const ScriptedRunner::Call&) -> base::Result<opencode::Result> {
    return base::Fail(base::Error::New(message));
  };
}

}  // namespace corvantis::testutil
