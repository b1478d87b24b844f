/*
 * Sends chat messages through the application's real routing, dialogue and storage code and checks
 * the replies, the stored tasks and the published events. A message delivered on the fake channel
 * passes through the router to the message handler, which answers through the replies object and
 * turns to the decider for task dialogue or to the scripted chat agent for desktop tabs.
 * AppFixture builds that chain on a temporary database, and its say helper blocks until the
 * handler has returned, so a test can look at the store straight afterwards. The live progress and
 * command-line flag tests work without that chain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/app.h"
#include "app/live_probe.h"
#include "app/messages.h"
#include "app/flags.h"
#include "chat/fake_channel.h"
#include "testutil/event_recorder.h"
#include "testutil/scripted_runner.h"
#include "testutil/temp_dir.h"

using namespace corvantis;
using chat::testing::FakeChannel;
using chat::testing::WaitUntil;

namespace {

// Stands in for the analyst. By default it returns the task unchanged with one question, which
// keeps the dialogue collecting; fail and hold switch it to an error or to a long turn. The hold
// flags are atomic because the test thread reads them while a turn is still running.
class ScriptedDecider : public core::Decider {
 public:
  std::mutex mu;
  int calls = 0;
  bool fail = false;
  // Held: the analyst works until its context ends (or ten seconds pass).
  std::atomic<bool> hold{false}, entered{false}, sawStop{false}, returned{false};
  base::Result<core::Decision> Decide(const base::ContextPtr& ctx, const std::vector<core::Message>&,
                                      storage::Task task, bool) override {
    // The held path comes before the lock and the counter, so a long turn does not occupy the
    // mutex and is not counted in calls.
    if (hold) {
      entered = true;
      // The result of the wait tells a stop from a timeout: true means the context ended within
      // the ten seconds.
      sawStop = ctx->Wait(std::chrono::seconds(10));
      returned = true;
      return base::Fail(base::Err("analyst run error: {}", ctx->Err()));
    }
    std::lock_guard lk(mu);
    ++calls;
    if (fail) return base::Fail(base::Error::New("analyst down"));
    return core::Decision{"ask", task, {"Какой репозиторий?"}, ""};
  }
};

// The chat agent echoes "agent: prompt", opening session ses_N when it was given none.
testutil::ScriptedRunner::Step Echo() {
  // The counter is shared, so copies of the returned step keep numbering together. It is
  // incremented before use, which makes the first session ses_1.
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n](const base::ContextPtr&, const testutil::ScriptedRunner::Call& c) -> base::Result<opencode::Result> {
    return opencode::Result{opencode::RunEnd::Answered, c.agent + ": " + c.prompt, c.sessionID.empty() ? "ses_" + std::to_string(++*n) : c.sessionID};
  };
}

// The message path as the application assembles it, on a real store, with a scripted analyst
// and chat agent and no update check.
struct AppFixture {
  testutil::TempDir dir{"app"};
  std::shared_ptr<testutil::EventRecorder> events = std::make_shared<testutil::EventRecorder>();
  std::atomic<int64_t> handled{0};  // messages whose handler call has returned
  std::shared_ptr<events::Store> store;
  std::shared_ptr<app::FreeChat> freeChat;
  std::shared_ptr<app::Replies> replies = std::make_shared<app::Replies>();
  std::shared_ptr<app::Messages> messages;
  std::shared_ptr<chat::Router> router;
  std::shared_ptr<ScriptedDecider> decider = std::make_shared<ScriptedDecider>();
  std::shared_ptr<testutil::ScriptedRunner> runner = std::make_shared<testutil::ScriptedRunner>();
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>();

  AppFixture() {
    runner->Add("chat", Echo());
    auto opened = storage::Open(base::Background(), (dir.Path() / "t.db").string());
    EXPECT_TRUE(opened.has_value());
    // Changes made through this wrapper are published to the recorder, while writes to the inner
    // store are not. Tests use the inner one to prepare a state without producing events.
    store = events::NewStore(*opened, events);
    auto c = std::make_shared<core::Core>();
    c->Store = store;
    c->Events = events;
    c->Decide = decider;
    freeChat = std::make_shared<app::FreeChat>(runner, dir.String());
    app::StatusParts status;
    status.Store = *opened;
    messages = std::make_shared<app::Messages>(app::MessageParts{
        c, replies, std::make_shared<app::StatusCommand>(status, replies),
        std::make_shared<app::UpdateCommands>(app::UpdateParts{}, replies), freeChat, {}});
    // The count goes up after Handle has returned, so a waiter that sees it change also sees the
    // replies and store writes made during that call.
    router = chat::NewRouter([this](chat::Incoming in) {
      messages->Handle(in);
      ++handled;
    });
    // The handler needs messages and messages need replies, so replies are created first and get
    // their router here. This happens before Attach, so the channel cannot deliver a message while
    // replies have no router.
    replies->Bind(router.get());
    EXPECT_FALSE(router->Attach(ch));
  }
  ~AppFixture() {
    // The router goes first because its handler uses the store and captures this fixture; closing
    // the store earlier could fail a message still being handled.
    router.reset();
    (void)store->Close();
  }

  // Writes as user from address user and returns the replies that this message produced.
  std::vector<std::string> say(const std::string& user, const std::string& text) {
    size_t before = ch->Deliveries().size();
    // Both counters are read before Deliver. Read afterwards, they could already include a quick
    // handler's work, and the wait would then run into its timeout.
    const int64_t processed = handled;
    ch->Deliver(user, user, text);
    // Waiting for the handler rather than for a reply lets messages that get no answer, such as
    // blank text, return an empty list.
    EXPECT_TRUE(WaitUntil([&] { return handled > processed; }));
    std::vector<std::string> out;
    auto d = ch->Deliveries();
    for (size_t i = before; i < d.size(); ++i) out.push_back(d[i].msg.Text);
    return out;
  }
  std::string one(const std::string& user, const std::string& text) {
    auto r = say(user, text);
    EXPECT_EQ(r.size(), 1u) << text;
    // EXPECT does not stop the test, so the empty case is handled here instead of indexing an
    // empty vector.
    return r.empty() ? "" : r[0];
  }
};

const char* kNoTask = "Нет активной задачи. /start — создать новую.";

}  // namespace

TEST(Incoming, ServiceCommandsAndIgnoredText) {
  AppFixture f;
  // Blank text is dropped without a reply, not even the hint that there is no active task.
  EXPECT_TRUE(f.say("100", "   ").empty());
  std::string help = f.one("100", "/HELP");
  EXPECT_EQ(help, app::HelpText());
  EXPECT_TRUE(help.starts_with("⚡ **Corvantis** — помогу продумать задачу и запущу агента.\n\n**Команды:**\n"));
  EXPECT_NE(help.find("\n\nВерсия: 0.3.0\n\nПросто опишите задачу — я помогу её продумать."), std::string::npos);
  // Nothing spent yet: the totals say so.
  EXPECT_EQ(f.one("100", "/status"),
            "corvantis **dev** (авто-обновление выключено)\nРасход за сегодня: $0.00 · токены: 0 вход, 0 выход\n"
            "За 7 дней: $0.00 · токены: 0 вход, 0 выход");
  EXPECT_EQ(f.one("100", "/update"), "Обновление не настроено (нужен update.base_url в config).");
  // None of the messages above may cost an analyst turn.
  EXPECT_EQ(f.decider->calls, 0);
}

TEST(Incoming, NoActiveTaskPaths) {
  AppFixture f;
  EXPECT_EQ(f.one("100", "привет"), kNoTask);
  EXPECT_EQ(f.one("100", "/Start"), kNoTask);
  // A desktop free-chat tab talks to the chat agent instead.
  EXPECT_EQ(f.one("ui://sess-1", "/Start"), "chat: /Start");
  EXPECT_EQ(f.one("100", "/status 99"), "Задача #99 не найдена.") << "cross-task commands reach the dialogue";
}

TEST(Incoming, StatusListsTheWorkersSeenLast) {
  AppFixture f;
  const auto ctx = base::Background();
  // A heartbeat 65 seconds old is shown as 1m5s. The pattern below leaves the seconds open because
  // time passes between this write and the command.
  ASSERT_FALSE(f.store->PutWorker(ctx, {"b@h2:9:1", "b", "h2", 9, 0, 0, storage::NowMillis() - 65'000}));
  ASSERT_FALSE(f.store->PutWorker(ctx, {"a@h1:7:1", "a", "h1", 7, 2, 1, storage::NowMillis()}));
  std::vector<std::string> st = f.say("100", "/status");
  // The workers come as a second message, after the version and spending totals.
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st[0].starts_with("corvantis **dev** (авто-обновление выключено)")) << st[0];
  EXPECT_THAT(st[1], ::testing::MatchesRegex("Обработчики:\n"
                                             "• a \\(h1, pid 7\\) — слотов 2, задач 1, пульс [0-9]+s назад\n"
                                             "• b \\(h2, pid 9\\) — слотов 0, задач 0, пульс 1m[0-9]+s назад"));
}

TEST(Incoming, StartCreatesTaskAndDialogueFollows) {
  AppFixture f;
  std::string r = f.one("100", "/start");
  EXPECT_TRUE(r.starts_with("⚡ Corvantis на связи.")) << r;
  auto task = f.store->GetActiveTaskByChatID(base::Background(), "100");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->Status, model::StatusCollecting);
  std::string q = f.one("100", "Сделай экспорт");
  EXPECT_NE(q.find("Какой репозиторий?"), std::string::npos) << q;
  // The count is 1 after two messages: "/start" opens the dialogue without asking the decider.
  EXPECT_EQ(f.decider->calls, 1);
  // A second /start restarts the same task's dialogue rather than creating another.
  f.one("100", "/start");
  auto list = f.store->ListTasks(base::Background(), storage::TaskFilter{"100", "", 0, 0});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
}

TEST(Incoming, RunningTaskLetsOnlyCancelAndStatusThrough) {
  AppFixture f;
  f.one("100", "/start");
  auto task = f.store->GetActiveTaskByChatID(base::Background(), "100");
  ASSERT_TRUE(task.has_value());
  // The task is walked through ready and approved instead of jumping to running, with an update
  // the store must accept at each step.
  for (const char* s : {model::StatusReady, model::StatusApproved, model::StatusRunning}) {
    task->Status = s;
    ASSERT_FALSE(f.store->UpdateTask(base::Background(), *task));
  }
  EXPECT_EQ(f.one("100", "ещё правка"),
            "⏳ Задача ещё выполняется воркером. Дождитесь результата, или /cancel чтобы остановить.");
  EXPECT_EQ(f.one("100", "/skip"),
            "⏳ Задача ещё выполняется воркером. Дождитесь результата, или /cancel чтобы остановить.");
  EXPECT_EQ(f.one("100", "/status " + std::to_string(task->ID)),
            "Задача #" + std::to_string(task->ID) + ": running");
  EXPECT_EQ(f.one("100", "/help"), app::HelpText());
  EXPECT_EQ(f.one("100", "/cancel"), "🚫 Отменил.");
  EXPECT_EQ(f.store->GetTask(base::Background(), task->ID)->Status, model::StatusCancelled);
  // A cancelled task is no longer active, so the chat is back to the answer for no task.
  EXPECT_EQ(f.one("100", "привет"), kNoTask);
}

// Tasks handed to the worker leave the chat free: "/start" begins the next one, and messages go
// to the task in dialogue however the others' statuses change meanwhile.
TEST(Incoming, NextTaskIsTalkedOverWhileEarlierOnesWaitAndRun) {
  AppFixture f;
  const auto ctx = base::Background();
  // ASSERT inside a lambda leaves just the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test too. The task is read afresh, which keeps fields such as the title when the
  // status is written back.
  auto setStatus = [&](int64_t id, std::initializer_list<const char*> statuses) {
    auto t = f.store->GetTask(ctx, id);
    ASSERT_TRUE(t.has_value());
    for (const char* s : statuses) {
      t->Status = s;
      ASSERT_FALSE(f.store->UpdateTask(ctx, *t)) << s;
    }
  };
  auto status = [&](int64_t id) { return f.store->GetTask(ctx, id)->Status; };
  // This lambda returns a value, and ASSERT needs a void function, hence EXPECT with a separate
  // check before the history is used.
  auto history = [&](int64_t id) {
    std::vector<std::string> out;
    auto h = f.store->GetHistory(ctx, id);
    EXPECT_TRUE(h.has_value());
    if (h) {
      for (const auto& m : *h) out.push_back(m.Content);
    }
    return out;
  };
  const std::string stillRunning =
      "⏳ Задача ещё выполняется воркером. Дождитесь результата, или /cancel чтобы остановить.";

  ASSERT_TRUE(f.one("100", "/start").starts_with("⚡ Corvantis на связи."));
  auto first = f.store->GetTask(ctx, 1);
  ASSERT_TRUE(first.has_value());
  // A title on task 1 and none on task 2 lets the status list below show both forms: "#1 Экспорт —
  // running" and "#2 — collecting".
  first->Title = "Экспорт";
  ASSERT_FALSE(f.store->UpdateTask(ctx, *first));
  ASSERT_NO_FATAL_FAILURE(setStatus(1, {model::StatusReady, model::StatusApproved}));
  // Approved and waiting: text still gets the waiting answer, "/start" begins task 2.
  EXPECT_EQ(f.one("100", "ещё"), "Задача уже одобрена и передана на выполнение. Следите за статусом: /status 1");
  ASSERT_TRUE(f.one("100", "/START").starts_with("⚡ Corvantis на связи."));
  EXPECT_EQ(status(1), model::StatusApproved);
  EXPECT_EQ(status(2), model::StatusCollecting);

  // The worker claims task 1 after task 2's dialogue began: the dialogue stays with task 2.
  ASSERT_NO_FATAL_FAILURE(setStatus(1, {model::StatusRunning}));
  EXPECT_NE(f.one("100", "Сделай импорт").find("Какой репозиторий?"), std::string::npos);
  EXPECT_EQ(history(2), std::vector<std::string>{"Сделай импорт"});
  // The text sent while task 1 was approved got the waiting answer and was not stored in its
  // history.
  EXPECT_TRUE(history(1).empty());

  std::vector<std::string> st = f.say("100", "/status");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1], "Задачи в работе:\n#1 Экспорт — running\n#2 — collecting");

  // "/cancel" and "/skip" are the dialogue's; with none left, the running task is in focus again.
  EXPECT_EQ(f.one("100", "/cancel"), "🚫 Отменил.");
  EXPECT_EQ(status(2), model::StatusCancelled);
  EXPECT_EQ(status(1), model::StatusRunning);
  EXPECT_EQ(f.one("100", "ещё"), stillRunning);
  EXPECT_EQ(f.one("100", "/skip"), stillRunning);
  // "/start" while it runs: task 3.
  ASSERT_TRUE(f.one("100", "/start").starts_with("⚡ Corvantis на связи."));
  EXPECT_EQ(status(3), model::StatusCollecting);
  EXPECT_EQ(f.one("100", "/cancel"), "🚫 Отменил.");
  EXPECT_EQ(status(3), model::StatusCancelled);
  // With tasks 2 and 3 cancelled, this third cancel falls through to the running task 1.
  EXPECT_EQ(f.one("100", "/cancel"), "🚫 Отменил.");
  EXPECT_EQ(status(1), model::StatusCancelled);
  // Nothing in flight: "/status" says only what it always says.
  EXPECT_EQ(f.say("100", "/status").size(), 1u);
  EXPECT_EQ(f.one("100", "ещё"), kNoTask);
}

// A failed or timed-out task keeps the chat: "/start" reopens its dialogue, as a retry would.
TEST(Incoming, StartOnAnEndedRunReopensThatTask) {
  for (const char* ended : {model::StatusFailed, model::StatusTimeout}) {
    // A new fixture means a new database for each status, so the task under test has id 1 in both
    // rounds.
    AppFixture f;
    const auto ctx = base::Background();
    f.one("100", "/start");
    auto t = f.store->GetTask(ctx, 1);
    ASSERT_TRUE(t.has_value());
    for (const char* s : {model::StatusReady, model::StatusApproved, model::StatusRunning, ended}) {
      t->Status = s;
      ASSERT_FALSE(f.store->UpdateTask(ctx, *t)) << s;
    }
    ASSERT_TRUE(f.one("100", "/start").starts_with("⚡ Corvantis на связи.")) << ended;
    EXPECT_EQ(f.store->GetTask(ctx, 1)->Status, model::StatusCollecting) << ended;
    // The absence of task 2 shows that the ended task was reopened rather than replaced.
    EXPECT_FALSE(f.store->GetTask(ctx, 2).has_value()) << ended;
  }
}

TEST(Incoming, FreeChatSessions) {
  AppFixture f;
  EXPECT_EQ(f.one("ui://sess-1", "раз"), "chat: раз");
  EXPECT_EQ(f.one("ui://sess-1", "два"), "chat: два");
  EXPECT_EQ(f.one("ui://sess-2", "три"), "chat: три");
  std::vector<std::string> sessions;
  for (const auto& c : f.runner->CallsOf("chat")) sessions.push_back(c.sessionID);
  // A tab's first message carries no session, its second reuses the ses_1 it was given, and
  // another tab starts without one again.
  EXPECT_EQ(sessions, (std::vector<std::string>{"", "ses_1", ""}));
  f.runner->Reset("chat");
  f.runner->Add("chat", testutil::Fails("opencode: down"));
  EXPECT_EQ(f.one("ui://sess-1", "четыре"), "Ошибка LLM-чата.");
  EXPECT_EQ(f.freeChat->SessionOf("ui://sess-1"), "ses_1") << "a failed run keeps the session";
  f.runner->Reset("chat");
  f.runner->Add("chat", testutil::Returns(opencode::Result{opencode::RunEnd::Abandoned, "", "ses_abandoned"}));
  // An abandoned run is no error: its empty output is the reply and its session is kept.
  EXPECT_EQ(f.one("ui://sess-1", "пять"), "");
  EXPECT_EQ(f.freeChat->SessionOf("ui://sess-1"), "ses_abandoned");
}

TEST(Incoming, FailedTurnIsAnsweredAndTheMessageKept) {
  AppFixture f;
  f.one("100", "/start");
  // A plain bool is enough here: one has waited for the previous handler call, so no turn is
  // reading it.
  f.decider->fail = true;
  // The cause follows on the next line, so the user can act on it.
  EXPECT_EQ(f.one("100", "Сделай экспорт"), "Ошибка обработки\nD1: decide failed: analyst down");
  auto task = f.store->GetActiveTaskByChatID(base::Background(), "100");
  ASSERT_TRUE(task.has_value());
  auto hist = f.store->GetHistory(base::Background(), task->ID);
  ASSERT_TRUE(hist.has_value());
  // The user's message is stored before the decider runs, so a failed turn leaves exactly that one
  // entry.
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0].Content, "Сделай экспорт");
  f.decider->fail = false;
  EXPECT_NE(f.one("100", "ещё раз").find("Какой репозиторий?"), std::string::npos) << "the next message is handled";
}

TEST(Incoming, EveryCommitOfAMessageIsPublishedOnceAfterIt) {
  AppFixture f;
  f.one("100", "/start");
  auto task = f.store->GetActiveTaskByChatID(base::Background(), "100");
  ASSERT_TRUE(task.has_value());
  const std::string n = std::to_string(task->ID);
  f.one("100", "Сделай экспорт");
  // The whole list is compared, so an extra, missing or reordered event fails the test, not just a
  // wrong one.
  EXPECT_EQ(f.events->Lines(), (std::vector<std::string>{
                                   "TaskCreated " + n + " 100 ",
                                   "TaskStatusChanged " + n + " draft>collecting",  // "/start": the dialogue opens
                                   "TaskUpdated " + n,  // and its history is cleared
                                   "HistoryAppended " + n + " user: Сделай экспорт",
                                   // the decider's questions keep it collecting
                                   "TaskStatusChanged " + n + " collecting>collecting",
                               }));

  // A write the store refuses publishes nothing: "/retry" cannot reopen an approved task.
  for (const char* s : {model::StatusReady, model::StatusApproved}) {
    task->Status = s;
    ASSERT_FALSE(f.store->Inner()->UpdateTask(base::Background(), *task));
  }
  // Drops the events of the dialogue above, so whatever is recorded from here on comes from the
  // refused retry.
  f.events->Clear();
  std::string refused = f.one("100", "/retry " + n);
  EXPECT_TRUE(refused.starts_with("Ошибка обработки\n")) << refused;
  // The streamed text is evaluated just when the check fails, that is when there is an event, so
  // front never runs on an empty list.
  EXPECT_TRUE(f.events->All().empty()) << f.events->Lines().front();
}

TEST(Incoming, StoreFailureIsReported) {
  AppFixture f;
  f.one("100", "/help");  // the router learns the route
  // Later reads fail on the closed store, and the user gets a fixed database error. The fixture
  // closes the store again at the end and ignores the result.
  ASSERT_FALSE(f.store->Close());
  EXPECT_EQ(f.one("100", "привет"), "Ошибка базы данных");
}

TEST(Incoming, NotifyWithoutRouterIsQuiet) {
  app::App a;
  // A default App has no router, and Notify then reports no error although nothing can be sent.
  EXPECT_FALSE(a.Notify(base::Background(), 1, "100", "x"));
}

TEST(LiveProbe, ShowsNewestTextStepsCutOnCharacterBoundary) {
  auto reg = opencode::NewLiveRegistry();
  app::LiveProbe probe(reg);
  EXPECT_FALSE(probe.Probe(5).second);
  reg->Start(5, "dev");
  // The steps share one timestamp, so the newest-first order in the result comes from the order in
  // which they were observed.
  auto now = std::chrono::system_clock::now();
  reg->Observe(5, {"text", "старый шаг", now});
  reg->Observe(5, {"tool", "bash", now});
  reg->Observe(5, {"text", "   ", now});
  reg->Observe(5, {"text", "первый\nтекст", now});
  std::string longText(139, 'a');
  longText += "ж";  // a two-byte letter across the 140-byte cut
  longText += std::string(160, 'b');
  reg->Observe(5, {"text", longText, now});
  auto [text, ok] = probe.Probe(5);
  ASSERT_TRUE(ok);
  // The tool step and the blank text are skipped, and the line break becomes a space. The two-byte
  // letter fills bytes 140 and 141, so the cut moves back to 139 bytes before the ellipsis is
  // added.
  EXPECT_EQ(text, "Агент **dev** активен\n▸ " + std::string(139, 'a') + "…\n▸ первый текст\n▸ старый шаг");
}

// The program stops while the analyst works on one message and the next one waits: the turn
// under way sees the stop and ends before the router's Stop returns (the store is still open
// then), and the waiting message is never handled.
TEST(Incoming, StopEndsTheTurnUnderWayAndDropsTheQueuedMessage) {
  AppFixture f;
  f.one("100", "/start");
  f.decider->hold = true;
  // Delivered directly, since say would wait for a handler call that cannot return while the
  // decider is held.
  f.ch->Deliver("100", "100", "первое описание");
  // Waiting until the decider has been entered makes sure the next message queues behind a turn
  // that is really under way.
  ASSERT_TRUE(WaitUntil([&] { return f.decider->entered.load(); }));
  f.ch->Deliver("100", "100", "line two");

  f.router->Stop();
  EXPECT_TRUE(f.decider->sawStop.load()) << "the turn did not see the stop";
  EXPECT_TRUE(f.decider->returned.load()) << "Stop returned while the turn was still under way";
  // The two are "/start" and the first description; handling the queued message would make it
  // three.
  EXPECT_EQ(f.handled, 2) << "the queued message was handled after the stop";
  auto task = f.store->GetActiveTaskByChatID(base::Background(), "100");
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  // The interrupted turn leaves the task in dialogue, and the read itself shows that the store is
  // still open after Stop.
  EXPECT_EQ(task->Status, model::StatusCollecting);
}

TEST(Flags, Parsing) {
  // A code of -1 means that parsing succeeded and the program goes on; 2 reports a bad command
  // line, such as an unknown flag, a bad boolean or a missing value.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string config;
    bool version, noui;
    std::string migrateStore = "";
  } cases[] = {
      {{}, -1, "", false, false},
      {{"-noui"}, -1, "", false, true},
      {{"--config", "x.yaml", "-version"}, -1, "x.yaml", true, false},
      {{"-config=y.yaml", "-noui=false"}, -1, "y.yaml", false, false},
      {{"-bogus"}, 2, "", false, false},
      {{"-noui=maybe"}, 2, "", false, false},
      {{"-config"}, 2, "", false, false},
      {{"extra", "-noui"}, -1, "", false, false},
      {{"-migrate-store", "postgres://team@db/c", "-config=z.yaml"}, -1, "z.yaml", false, false,
       "postgres://team@db/c"},
      {{"-migrate-store"}, 2, "", false, false},
  };
  // Parsing ends at the first plain argument: in {"extra", "-noui"} the flag after "extra" has no
  // effect and noui stays false.
  for (const auto& c : cases) {
    app::Flags f;
    EXPECT_EQ(app::ParseFlags(c.args, f), c.code);
    // The remaining fields are compared just for successful parses, so the rows with code 2 say
    // nothing about what a failed parse leaves in the flags.
    if (c.code != -1) continue;
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.noui, c.noui);
    EXPECT_EQ(f.migrateStore, c.migrateStore);
  }
}
