#include "opencode/runner.h"

#include <any>
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "opencode/client.h"
#include "opencode/extract.h"
#include "opencode/live.h"
#include "opencode/scope.h"

namespace corvantis::opencode {

using base::Err;
using base::Error;
using base::Fail;
using base::Format;
using Steady = std::chrono::steady_clock;

namespace {

// The runner's settings with defaults filled in; kept per call so the shared Runner is never
// written while runs are in flight.
struct settings {
  Steady::duration idle;
  Steady::duration hard;
  Steady::duration poll;
  std::shared_ptr<base::LogOutput> out;

  void line(const std::string& text) const { out->Write(text + "\n"); }
};

int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double wholeSeconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Feeds the live registry bound to the run's context: the session when it opens, each new
// part of the answer messages in order, and the end of the run.
class liveFeed {
 public:
  explicit liveFeed(const base::ContextPtr& ctx) : b_(LiveFrom(ctx)) {}
  ~liveFeed() {
    if (started_) b_->Registry->Finish(b_->TaskID);
  }
  liveFeed(const liveFeed&) = delete;
  liveFeed& operator=(const liveFeed&) = delete;

  void start(const std::string& agent) {
    if (!b_) return;
    b_->Registry->Start(b_->TaskID, agent);
    started_ = true;
  }

  void observe(const std::vector<v2Message>& msgs, int64_t threshold) {
    if (!started_) return;
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      const v2Message& m = *it;
      if (m.Type != "assistant" || !m.Time.Created || *m.Time.Created < threshold) continue;
      size_t& done = reported_[m.ID.empty() ? std::to_string(*m.Time.Created) : m.ID];
      bool finished = m.Finished();
      for (; done < m.Content.size(); ++done) {
        const v2Part& p = m.Content[done];
        // A text is shown empty until it is whole; wait for it rather than report a blank step.
        if ((p.Type == "text" || p.Type == "reasoning") && p.Text.empty() && !finished) break;
        b_->Registry->Observe(b_->TaskID, LiveStep{p.Type, p.Text, std::chrono::system_clock::now()});
      }
    }
  }

 private:
  std::optional<LiveBinding> b_;
  bool started_ = false;
  std::map<std::string, size_t> reported_;  // message id -> parts reported
};

struct usageKeyType {};
const usageKeyType usageKey{};

class run {
 public:
  run(const settings& s, Client& c, std::string agent, std::string sessionID, liveFeed& feed)
      : s_(s), c_(c), agent_(std::move(agent)), sid_(std::move(sessionID)), feed_(feed) {}

  base::Result<Result> await(const base::ContextPtr& ctx, const std::string& prompt) {
    watch_ = UsageWatchFrom(ctx);
    int64_t localMs = nowUnixMs();
    auto adm = c_.Prompt(ctx, sid_, prompt);
    if (!adm) return Fail(adm.error());
    const int64_t threshold = adm->TimeCreated > 0 ? adm->TimeCreated : localMs;

    const auto start = Steady::now();
    auto lastProgress = start;
    std::pair<int64_t, int64_t> prev{-1, -1};
    int stable = 0;
    int empty = 0;
    for (;;) {
      if (ctx->Done()) {
        s_.line(Format("opencode({}) ctx cancelled — обрыв (rc=-1)", agent_));
        return abandon(ctx, "ctx");
      }
      // The answer is all a poll reads; the prompt it would echo back can be the size of a diff.
      auto msgs = c_.Messages(ctx, sid_, /*withPrompts=*/false);
      if (!msgs) return pollError(ctx, msgs.error());
      auto active = c_.Active(ctx, sid_);
      if (!active) return pollError(ctx, active.error());

      const v2Message* newest = newestAssistant(*msgs, threshold);
      auto progress = progressOf(*msgs, threshold);
      feed_.observe(*msgs, threshold);
      if (tally_.Observe(*msgs, threshold) && watch_ && !watch_(tally_.Total())) {
        s_.line(Format("opencode({}) лимит расхода — abort", agent_));
        return abandon(ctx, "budget");
      }
      auto now = Steady::now();
      if (progress != prev) lastProgress = now;
      prev = progress;

      if (now - lastProgress > s_.idle) {
        s_.line(Format("opencode({}) idle {:.0f}s — abort", agent_, wholeSeconds(s_.idle)));
        return abandon(ctx, "idle");
      }
      if (now - start > s_.hard) {
        s_.line(Format("opencode({}) hard timeout {:.0f}s — abort", agent_, wholeSeconds(s_.hard)));
        return abandon(ctx, "hard");
      }

      if (*active) {
        stable = empty = 0;
      } else if (newest && newest->Finished()) {
        empty = 0;
        // Two polls an interval apart must agree before the answer is taken.
        if (++stable >= 2) return verdict(*newest, *msgs, threshold);
      } else if (newest) {
        stable = empty = 0;
      } else if (++empty >= 2) {
        return Fail(NewClientErr("prompt", ErrSessionEmpty));
      }
      ctx->SleepFor(s_.poll);
    }
  }

 private:
  base::Result<Result> pollError(const base::ContextPtr& ctx, const Error& err) {
    if (ctx->Done()) return abandon(ctx, "ctx");
    if (const auto* ce = base::As<ClientErr>(err); ce && ce->Op == "connect") {
      return Fail(Err("opencode: {}", err));
    }
    return Fail(err);
  }

  // The interrupt goes out on the run's own context, so after a cancellation it fails at once
  // and only its line is written.
  base::Result<Result> abandon(const base::ContextPtr& ctx, const std::string& reason) {
    if (Error err = c_.Interrupt(ctx, sid_)) {
      s_.line(Format("opencode({}) interrupt {}: {}", agent_, reason, err));
    }
    return Result{-1, "", sid_};
  }

  base::Result<Result> verdict(const v2Message& newest, const std::vector<v2Message>& msgs, int64_t threshold) {
    if (newest.Error && !newest.Error->Message.empty()) {
      return Fail(NewClientErr("prompt", Error::New(newest.Error->Message)));
    }
    auto [texts, fromReasoning] = assistantVerdict(msgs, threshold);
    if (fromReasoning) s_.line("WARN opencode: в ответе нет text-части — использую reasoning-парты как вердикт");
    if (texts.empty()) return Fail(NewClientErr("prompt", ErrNoTextPart));
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += "\n";
      joined += texts[i];
    }
    std::string out = stripFence(joined);
    s_.line(Format("opencode вердикт готов ({} байт)", out.size()));
    return Result{0, std::move(out), sid_};
  }

  const settings& s_;
  Client& c_;
  std::string agent_;
  std::string sid_;
  liveFeed& feed_;
  UsageTally tally_;
  UsageWatch watch_;
};

settings settingsOf(const RunnerOptions& o) {
  settings s;
  s.idle = o.IdleTimeout > std::chrono::nanoseconds::zero() ? o.IdleTimeout : kDefaultIdleTimeout;
  s.hard = o.HardTimeout > std::chrono::nanoseconds::zero() ? o.HardTimeout : kDefaultHardTimeout;
  s.poll = o.PollInterval > std::chrono::nanoseconds::zero() ? o.PollInterval : kDefaultPollInterval;
  s.out = o.Stdout ? o.Stdout : base::StderrOutput();
  return s;
}

// The server a run in dir belongs on: its task's (see scope.h), or the dialogue's. A task's
// scope learns here how its servers stop.
base::Result<std::shared_ptr<Server>> serverFor(const base::ContextPtr& ctx, const std::shared_ptr<Pool>& pool,
                                                const std::string& dir) {
  auto bound = TaskScopeFrom(ctx);
  if (!bound) return pool->Ensure(ctx, dir);
  std::weak_ptr<Pool> weak = pool;
  bound->Scope->SetStopper([weak](int64_t taskID, std::optional<CheckoutAccess> access) {
    if (auto p = weak.lock()) p->EndTask(taskID, access);
  });
  return pool->EnsureTask(ctx, dir, bound->Scope->TaskID(), bound->Scope->Checkouts(), bound->Access);
}

Client clientFor(const Server& srv) {
  Client c;
  c.BaseURL = srv.Addr();
  c.Password = srv.Password();
  c.Dir = srv.Options().Dir;
  return c;
}

}  // namespace

std::string CheckModels(const base::ContextPtr& ctx, const Server& srv) {
  Client c = clientFor(srv);
  auto offer = c.Models(ctx);
  if (!offer) {
    base::Log("opencode: модели агент-сервера не узнать: {}", offer.error());
    return {};
  }
  return ModelNotice(*offer);
}

base::ContextPtr WithUsageWatch(const base::ContextPtr& parent, UsageWatch watch) {
  return base::WithValue(parent, &usageKey, std::move(watch));
}

UsageWatch UsageWatchFrom(const base::ContextPtr& ctx) {
  const std::any* v = ctx ? ctx->Value(&usageKey) : nullptr;
  const auto* w = v ? std::any_cast<UsageWatch>(v) : nullptr;
  return w ? *w : UsageWatch();
}

base::Result<Result> Runner::Run(const base::ContextPtr& ctx, const std::string& prompt, const std::string& dir,
                                 const std::string& agent, const std::string& sessionID) {
  const settings s = settingsOf(opts_);
  const auto& pool = opts_.Pool;
  if (!pool) return Fail(ErrNoPool);
  auto srv = serverFor(ctx, pool, dir);
  if (!srv) return Fail(srv.error());
  // Held for the whole run: the server is not replaced under it.
  auto use = (*srv)->CoverCheckouts(ctx);
  if (!use) return Fail(Err("opencode serve ({}): {}", dir, use.error()));
  Client c = clientFor(**srv);

  std::string sid = sessionID;
  if (sid.empty()) {
    auto created = c.CreateSession(ctx, agent);
    if (!created) return Fail(Err("opencode: create session: {}", created.error()));
    sid = *created;
    s.line(Format("opencode({}) session={} на {}", agent, sid, c.BaseURL));
    s.line(Format("opencode({}) сообщения сессии: {}", agent, c.BaseURL + "/api/session/" + sid + "/message?order=desc"));
  }
  liveFeed feed(ctx);
  feed.start(agent);
  return run(s, c, agent, sid, feed).await(ctx, prompt);
}

base::Result<std::string> Runner::SessionMessages(const base::ContextPtr& ctx, const std::string& dir,
                                                  const std::string& sessionID) {
  const settings s = settingsOf(opts_);
  const auto& pool = opts_.Pool;
  if (!pool) return Fail(ErrNoPool);
  if (sessionID.empty()) return std::string();
  auto srv = serverFor(ctx, pool, dir);
  if (!srv) return Fail(srv.error());
  Client c = clientFor(**srv);
  auto msgs = c.Messages(ctx, sessionID);
  if (!msgs) return Fail(msgs.error());
  return renderTranscript(*msgs);
}

}  // namespace corvantis::opencode
