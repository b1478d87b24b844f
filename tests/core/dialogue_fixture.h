/*
 * SetUp opens a store in a temporary directory, wraps it with events::NewStore and plugs the three
 * fakes into the core. A test then creates a task with NewTask, brings it to a status with Walk,
 * sends text with Turn, and checks the reply, the stored task and what the fakes recorded. The
 * fixture shares ownership of the fakes with the core, so they can be adjusted or inspected
 * between turns.
 */
#pragma once
// A dialogue core on a real database file, with a scripted decider, a recording publisher and
// a settable live prober.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "core/core.h"
#include "events/event.h"
#include "events/store.h"
#include "storage/storage.h"
#include "testutil/event_recorder.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace corvantis::core::dialogue_test {

// Answers Decide from a queue of scripted replies and remembers every call.
class ScriptedDecider : public Decider {
 public:
  struct Call {
    std::vector<Message> history;
    storage::Task task;
    bool force = false;
  };

  // Decisions and errors share one queue and are handed out in the order they were pushed, each
  // once.
  void Push(Decision d) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(d));
  }
  void PushError(base::Error e) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(e));
  }

  base::Result<Decision> Decide(const base::ContextPtr&, const std::vector<Message>& history,
                                storage::Task task, bool force) override {
    std::lock_guard lk(mu_);
    // Recorded before the script is looked at, so a call with nothing queued still appears in
    // calls besides returning an error.
    calls.push_back(Call{history, std::move(task), force});
    if (script_.empty()) return base::Fail(base::Error::New("unexpected Decide call"));
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* e = std::get_if<base::Error>(&next)) return base::Fail(*e);
    return std::get<Decision>(std::move(next));
  }

  // Read by tests without the lock, so look at it only when no Decide call can be running.
  std::vector<Call> calls;

 private:
  std::mutex mu_;
  std::deque<std::variant<Decision, base::Error>> script_;
};

class RecordingPublisher : public testutil::EventRecorder {
 public:
  // Every published status change as "id:from>to".
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& ev : All()) {
      if (auto* c = std::get_if<events::TaskStatusChanged>(&ev)) {
        out.push_back(std::to_string(c->ID) + ":" + c->From + ">" + c->To);
      } else {
        // Kept as an entry, so an exact or empty expectation also fails on an unexpected kind of
        // event.
        out.push_back("other event");
      }
    }
    return out;
  }
};

class FakeProber : public LiveProber {
 public:
  std::pair<std::string, bool> Probe(int64_t taskID) override {
    // The id is recorded whatever the answer, which lets tests count probes even while active is
    // false.
    probed.push_back(taskID);
    return {text, active};
  }
  std::string text;
  bool active = false;
  std::vector<int64_t> probed;
};

inline Decision Ask(std::vector<std::string> questions, std::string reply = "") {
  return Decision{"ask", {}, std::move(questions), std::move(reply)};
}
inline Decision Propose(storage::Task draft, std::string reply = "") {
  return Decision{"propose", std::move(draft), {}, std::move(reply)};
}

class DialogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log output is global, so the previous one is kept for TearDown to put back.
    savedLog_ = base::GetLogOutput();
    // Swallows the store's status lines so test output stays readable.
    base::SetLogOutput(std::make_shared<testutil::DiscardLog>());
    dbPath_ = (dir_.Path() / "corvantis.db").string();
    auto st = storage::Open(ctx, dbPath_);
    ASSERT_TRUE(st) << st.error().Message();
    decider = std::make_shared<ScriptedDecider>();
    events = std::make_shared<RecordingPublisher>();
    prober = std::make_shared<FakeProber>();
    core.Store = events::NewStore(*st);
    core.Decide = decider;
    core.Live = prober;
    core.Events = events;
  }

  void TearDown() override {
    // The store is null when opening it failed in SetUp, since TearDown runs even then.
    if (core.Store) {
      EXPECT_FALSE(core.Store->Close());
    }
    // Released here because the temporary directory is removed later, when the fixture's members
    // are destroyed.
    core.Store.reset();
    base::SetLogOutput(savedLog_);
  }

  // Closes the store and opens the same file again, as a restart of the program would.
  void Reopen() {
    // Closed before the file is opened again. Task ids held by the test stay valid, but the store
    // pointer is a new one.
    ASSERT_FALSE(core.Store->Close());
    auto st = storage::Open(ctx, dbPath_);
    ASSERT_TRUE(st) << st.error().Message();
    core.Store = events::NewStore(*st);
  }

  int64_t NewTask(storage::Task t = {}) {
    // A task needs no chat of its own in most tests; one set by the caller is kept.
    if (t.ChatID.empty()) t.ChatID = "42";
    auto id = core.Store->CreateTask(ctx, t);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : 0;
  }

  // Moves a stored task along the given statuses directly in the store (no events).
  void Walk(int64_t id, std::initializer_list<const char*> statuses) {
    for (const char* s : statuses) {
      // Read afresh at each step, so an update changes the status and writes the other fields back
      // as stored. Walk(id, {"collecting", "ready"}) makes two separate updates.
      storage::Task t = Get(id);
      t.Status = s;
      ASSERT_FALSE(core.Store->UpdateTask(ctx, t)) << "to " << s;
    }
  }

  storage::Task Get(int64_t id) {
    auto t = core.Store->GetTask(ctx, id);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : storage::Task{};
  }

  std::vector<std::string> History(int64_t id) {
    auto h = core.Store->GetHistory(ctx, id);
    EXPECT_TRUE(h) << h.error().Message();
    std::vector<std::string> out;
    if (h) {
      // One string per message, such as "user: text", so a whole conversation can be compared with
      // ElementsAre.
      for (const auto& m : *h) out.push_back(m.Role + ": " + m.Content);
    }
    return out;
  }

  // A turn that must succeed.
  Result Turn(int64_t id, std::string_view text) {
    auto r = core.ProcessTurn(ctx, id, text);
    EXPECT_TRUE(r) << text << ": " << r.error().Message();
    // After a failure the test goes on with an empty Result, so later checks may fail as well.
    return r ? *r : Result{};
  }

  base::ContextPtr ctx = base::Background();
  Core core;
  std::shared_ptr<ScriptedDecider> decider;
  std::shared_ptr<RecordingPublisher> events;
  std::shared_ptr<FakeProber> prober;

 private:
  std::shared_ptr<base::LogOutput> savedLog_;
  testutil::TempDir dir_{"core"};
  std::string dbPath_;
};

}  // namespace corvantis::core::dialogue_test
