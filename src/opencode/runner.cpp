#include "opencode/runner.h"

#include <algorithm>
#include <any>
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "opencode/client.h"
#include "opencode/event_stream.h"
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

  // A part announced by the stream: reported now, and skipped when a look lists it later.
  void observeEvent(const std::string& messageID, const std::string& type, const std::string& text) {
    if (!started_ || messageID.empty()) return;
    ++reported_[messageID];
    b_->Registry->Observe(b_->TaskID, LiveStep{type, text, std::chrono::system_clock::now()});
  }

  void observe(const std::vector<V2Message>& msgs, int64_t threshold) {
    if (!started_) return;
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      const V2Message& m = *it;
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
struct textKeyType {};
const textKeyType textKey{};

class run {
 public:
  run(const settings& s, Client& c, std::string agent, std::string sessionID, liveFeed& feed,
      std::shared_ptr<StreamMemory> memory)
      : s_(s), c_(c), agent_(std::move(agent)), sid_(std::move(sessionID)), feed_(feed), memory_(std::move(memory)) {}

  base::Result<Result> await(const base::ContextPtr& ctx, const std::string& prompt) {
    watch_ = UsageWatchFrom(ctx);
    textWatch_ = TextWatchFrom(ctx);
    // Listening before the prompt goes out: a request asked at once is not missed.
    if (memory_->Streams(c_.BaseURL)) asks_.emplace(c_, sid_, [this](const std::string& l) { s_.line(l); }, ctx);
    int64_t localMs = nowUnixMs();
    auto adm = c_.Prompt(ctx, sid_, prompt);
    if (!adm) return Fail(adm.error());
    threshold_ = adm->TimeCreated > 0 ? adm->TimeCreated : localMs;
    start_ = lastProgress_ = Steady::now();
    if (adm->Seq && memory_->Streams(c_.BaseURL)) {
      if (auto done = awaitStream(ctx, *adm->Seq)) return std::move(*done);
    }
    return awaitPolling(ctx);
  }

 private:
  using Outcome = std::optional<base::Result<Result>>;

  base::Result<Result> awaitPolling(const base::ContextPtr& ctx) {
    for (;;) {
      if (auto done = look(ctx)) return std::move(*done);
      ctx->SleepFor(s_.poll);
    }
  }

  // Waits on the session's stream: an event is progress, the end of the turn is read at once,
  // and a silence is met with a look as a poll makes it. A cut stream is reconnected from the
  // last event seen; a missing one, or a second failure in the turn, leaves the rest of the
  // turn to polling (nothing: the caller polls).
  Outcome awaitStream(const base::ContextPtr& ctx, int64_t seq) {
    // A look while the stream is silent: the server sends nothing more after an interrupt that
    // came before the model answered, and a connection may die without a word.
    const Steady::duration silence = 5 * s_.poll;
    int failures = 0;
    auto stream = std::make_unique<SessionStream>(c_, sid_, seq, ctx);
    for (;;) {
      if (ctx->Done()) return cancelled(ctx);
      auto deadline = std::min({Steady::now() + silence, lastProgress_ + s_.idle, start_ + s_.hard}) +
                      std::chrono::milliseconds(1);
      AgentEvent ev;
      Error end;
      switch (stream->Next(deadline, ev, end)) {
        case SessionStream::Got::Event: {
          if (ev.Seq) seq = std::max(seq, *ev.Seq);
          lastProgress_ = Steady::now();
          if (auto done = onEvent(ctx, ev)) return done;
          if (auto done = limits(ctx)) return done;
          break;
        }
        case SessionStream::Got::End: {
          stream.reset();
          if (ctx->Done()) return cancelled(ctx);
          if (base::Is(end, ErrNoStream)) {
            memory_->NoStream(c_.BaseURL);
            return std::nullopt;
          }
          if (++failures >= 2) {
            s_.line(Format("opencode({}) поток событий: {} — дальше опрос", agent_, end));
            return std::nullopt;
          }
          stream = std::make_unique<SessionStream>(c_, sid_, seq, ctx);
          break;
        }
        case SessionStream::Got::Timeout:
          if (auto done = look(ctx)) return done;
          break;
      }
    }
  }

  Outcome onEvent(const base::ContextPtr& ctx, const AgentEvent& ev) {
    if (ev.Type == "session.next.step.started" && ev.Model && !ev.MessageID.empty()) {
      models_[ev.MessageID] = ev.Model->String();
    } else if (ev.Type == "session.next.text.ended" || ev.Type == "session.next.reasoning.ended") {
      feed_.observeEvent(ev.MessageID, ev.Type == "session.next.text.ended" ? "text" : "reasoning", ev.Text);
    }
    if (textWatch_) writing(ev); else if (ev.Type == "session.next.tool.called") {
      feed_.observeEvent(ev.MessageID, "tool", "");
    }
    if (ev.Usage && !ev.MessageID.empty()) {
      V2Message m;
      m.ID = ev.MessageID;
      m.Type = "assistant";
      m.Time.Created = threshold_;
      m.Usage = ev.Usage;
      if (auto it = models_.find(ev.MessageID); it != models_.end()) m.Model = modelRef(it->second);
      std::vector<V2Message> one{std::move(m)};
      if (auto done = spend(ctx, one)) return done;
    }
    if (!ev.EndsTurn()) return std::nullopt;
    // The end of the turn: its answer is read as a poll reads it.
    auto msgs = c_.Messages(ctx, sid_, /*withPrompts=*/false);
    if (!msgs) return pollError(ctx, msgs.error());
    if (auto done = spend(ctx, *msgs)) return done;
    const V2Message* newest = newestAssistant(*msgs, threshold_);
    // A step that ended without its message saying so yet is left to the next event or look.
    if (!newest || !newest->Finished()) return std::nullopt;
    return verdict(*newest, *msgs);
  }

  // The text part in the works, for the text watch.
  void writing(const AgentEvent& ev) {
    const bool delta = ev.Type == "session.next.text.delta";
    const bool ended = ev.Type == "session.next.text.ended";
    if (!delta && !ended) return;
    if (ev.TextID != textID_) {
      textID_ = ev.TextID;
      text_.clear();
    }
    if (delta && ev.Delta.empty()) return;
    if (delta) {
      text_ += ev.Delta;
    } else if (ev.Text == text_) {
      return;
    } else {
      text_ = ev.Text;
    }
    textWatch_(text_);
  }

  // One look at the session as a poll makes it; an outcome when the run is over.
  Outcome look(const base::ContextPtr& ctx) {
    if (ctx->Done()) return cancelled(ctx);
    // The answer is all a poll reads; the prompt it would echo back can be the size of a diff.
    auto msgs = c_.Messages(ctx, sid_, /*withPrompts=*/false);
    if (!msgs) return pollError(ctx, msgs.error());
    auto active = c_.Active(ctx, sid_);
    if (!active) return pollError(ctx, active.error());

    const V2Message* newest = newestAssistant(*msgs, threshold_);
    auto progress = progressOf(*msgs, threshold_);
    feed_.observe(*msgs, threshold_);
    if (auto done = spend(ctx, *msgs)) return done;
    if (progress != prev_) lastProgress_ = Steady::now();
    prev_ = progress;
    if (auto done = limits(ctx)) return done;

    if (*active) {
      stable_ = empty_ = 0;
    } else if (newest && newest->Finished()) {
      empty_ = 0;
      // Two looks an interval apart must agree before the answer is taken.
      if (++stable_ >= 2) return verdict(*newest, *msgs);
    } else if (newest) {
      // A turn stopped at a rejected request stays unfinished for good.
      if (asks_ && asks_->Rejected() > 0) return Fail(NewClientErr("prompt", ErrAskRejected));
      stable_ = empty_ = 0;
    } else if (++empty_ >= 2) {
      return Fail(NewClientErr("prompt", ErrSessionEmpty));
    }
    return std::nullopt;
  }

  Outcome limits(const base::ContextPtr& ctx) {
    auto now = Steady::now();
    if (now - lastProgress_ > s_.idle) {
      s_.line(Format("opencode({}) idle {:.0f}s — abort", agent_, wholeSeconds(s_.idle)));
      return abandon(ctx, "idle");
    }
    if (now - start_ > s_.hard) {
      s_.line(Format("opencode({}) hard timeout {:.0f}s — abort", agent_, wholeSeconds(s_.hard)));
      return abandon(ctx, "hard");
    }
    return std::nullopt;
  }

  // Takes in what the messages report having spent (priced where the server gave no cost)
  // and stops the run when the watch says so.
  Outcome spend(const base::ContextPtr& ctx, std::vector<V2Message>& msgs) {
    for (auto& m : msgs) {
      if (!m.Usage || m.Usage->Cost > 0 || m.Usage->Empty() || !m.Model) continue;
      if (const Prices* p = pricesOf(ctx, m.Model->String())) m.Usage->Cost = p->CostOf(*m.Usage);
    }
    if (tally_.Observe(msgs, threshold_) && watch_ && !watch_(tally_.Total())) {
      s_.line(Format("opencode({}) лимит расхода — abort", agent_));
      return abandon(ctx, "budget");
    }
    return std::nullopt;
  }

  // The configured prices of a model, asked for once per run and only when needed.
  const Prices* pricesOf(const base::ContextPtr& ctx, const std::string& model) {
    if (!prices_) {
      auto got = c_.ModelPrices(ctx);
      prices_ = got ? std::move(*got) : std::map<std::string, Prices>();
    }
    auto it = prices_->find(model);
    return it == prices_->end() ? nullptr : &it->second;
  }

  static ModelRef modelRef(const std::string& text) {
    ModelRef m;
    size_t slash = text.find('/');
    m.ProviderID = text.substr(0, slash);
    if (slash != std::string::npos) {
      std::string rest = text.substr(slash + 1);
      size_t v = rest.find('/');
      m.ID = rest.substr(0, v);
      if (v != std::string::npos) m.Variant = rest.substr(v + 1);
    }
    return m;
  }

  base::Result<Result> cancelled(const base::ContextPtr& ctx) {
    s_.line(Format("opencode({}) ctx cancelled — обрыв (rc=-1)", agent_));
    return abandon(ctx, "ctx");
  }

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
    return Result{RunEnd::Abandoned, "", sid_};
  }

  base::Result<Result> verdict(const V2Message& newest, const std::vector<V2Message>& msgs) {
    if (newest.Error && !newest.Error->Message.empty()) {
      return Fail(NewClientErr("prompt", Error::New(newest.Error->Message)));
    }
    auto [texts, fromReasoning] = assistantVerdict(msgs, threshold_);
    if (fromReasoning) s_.line("WARN opencode: в ответе нет text-части — использую reasoning-парты как вердикт");
    if (texts.empty()) return Fail(NewClientErr("prompt", ErrNoTextPart));
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += "\n";
      joined += texts[i];
    }
    std::string out = stripFence(joined);
    s_.line(Format("opencode вердикт готов ({} байт)", out.size()));
    return Result{RunEnd::Answered, std::move(out), sid_};
  }

  const settings& s_;
  Client& c_;
  std::string agent_;
  std::string sid_;
  liveFeed& feed_;
  std::shared_ptr<StreamMemory> memory_;
  UsageTally tally_;
  UsageWatch watch_;
  TextWatch textWatch_;
  std::string textID_;
  std::string text_;
  int64_t threshold_ = 0;
  Steady::time_point start_;
  Steady::time_point lastProgress_;
  std::pair<int64_t, int64_t> prev_{-1, -1};
  int stable_ = 0;
  int empty_ = 0;
  std::map<std::string, std::string> models_;  // assistant message id -> "provider/model"
  std::optional<std::map<std::string, Prices>> prices_;
  // Last: it follows the server-wide stream (and may call line) until the run is over.
  std::optional<AskRejecter> asks_;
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

bool StreamMemory::Streams(const std::string& addr) const {
  std::lock_guard lk(mu_);
  return !without_.contains(addr);
}

void StreamMemory::NoStream(const std::string& addr) {
  std::lock_guard lk(mu_);
  without_.insert(addr);
}

base::ContextPtr WithUsageWatch(const base::ContextPtr& parent, UsageWatch watch) {
  return base::WithValue(parent, &usageKey, std::move(watch));
}

base::ContextPtr WithTextWatch(const base::ContextPtr& parent, TextWatch watch) {
  return base::WithValue(parent, &textKey, std::move(watch));
}

namespace {

template <class Watch>
Watch boundWatch(const base::ContextPtr& ctx, const void* key) {
  const std::any* v = ctx ? ctx->Value(key) : nullptr;
  const auto* w = v ? std::any_cast<Watch>(v) : nullptr;
  return w ? *w : Watch();
}

}  // namespace

TextWatch TextWatchFrom(const base::ContextPtr& ctx) { return boundWatch<TextWatch>(ctx, &textKey); }

UsageWatch UsageWatchFrom(const base::ContextPtr& ctx) { return boundWatch<UsageWatch>(ctx, &usageKey); }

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
    // Waiting on the stream needs no warm-up: a slow first answer is simply awaited.
    if (streams_->Streams(c.BaseURL)) c.WarmupPause = std::chrono::milliseconds(0);
    auto created = c.CreateSession(ctx, agent);
    if (!created) return Fail(Err("opencode: create session: {}", created.error()));
    sid = *created;
    s.line(Format("opencode({}) session={} на {}", agent, sid, c.BaseURL));
    s.line(Format("opencode({}) сообщения сессии: {}", agent, c.BaseURL + "/api/session/" + sid + "/message?order=desc"));
  }
  liveFeed feed(ctx);
  feed.start(agent);
  return run(s, c, agent, sid, feed, streams_).await(ctx, prompt);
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
