// The window's model over a real store, with a canvas that records what it is told to draw and
// loads answered from the store when the test says so: tabs and where replies go, transcripts
// with times, unread counts and notifications, the selected task's details and state, and what
// is kept for the next start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/store_fixture.h"
#include "ui/db_store.h"
#include "ui/texts.h"
#include "ui/window_model.h"

namespace corvantis::ui {
namespace {

class RecordingCanvas : public Canvas {
 public:
  struct TabState {
    std::string caption;
    int64_t bound = 0;
    std::string text;
    int redraws = 0;
    std::string draft;
    int draftCalls = 0;
  };
  std::vector<chat::Address> order;
  std::map<chat::Address, TabState> tabs;
  chat::Address shown;
  std::vector<storage::Task> tasks;
  int64_t marked = 0;
  std::string detail = "—";
  std::string state;
  std::vector<std::string> notes;
  WindowModel* model = nullptr;

  void AddTab(const chat::Address& a, const std::string& caption, int64_t bound) override {
    order.push_back(a);
    tabs[a] = TabState{caption, bound, {}, 0, {}, 0};
  }
  void RemoveTab(const chat::Address& a) override {
    std::erase(order, a);
    tabs.erase(a);
  }
  void SetTab(const chat::Address& a, const std::string& caption, int64_t bound) override {
    tabs[a].caption = caption;
    tabs[a].bound = bound;
  }
  void ShowTab(const chat::Address& a) override {
    shown = a;
    if (model) model->ActivateTab(a);  // as the tab widget reports it
  }
  void ShowDraft(const chat::Address& a, const std::string& text) override {
    tabs[a].draft = text;
    ++tabs[a].draftCalls;
  }
  void Transcript(const chat::Address& a, const RichText& whole, const RichText* added) override {
    if (added) {
      tabs[a].text += added->Plain();
    } else {
      tabs[a].text = whole.Plain();
      ++tabs[a].redraws;
    }
    EXPECT_EQ(tabs[a].text, whole.Plain());
  }
  void SetTasks(const std::vector<storage::Task>& t, int64_t selected) override {
    tasks = t;
    marked = selected;
  }
  void SelectTask(int64_t id) override { marked = id; }
  void ShowDetail(const storage::Task* t) override { detail = t ? t->Title + " / " + t->Status : "—"; }
  void SetState(const std::string& text) override { state = text; }
  void AppendState(const std::string& line) override { state += line + "\n"; }
  void Notify(const std::string& title, const std::string& text) override { notes.push_back(title + ": " + text); }
};

// Loads answered from the store only when the test settles them, as the loader thread would.
class QueuedLoads : public Loads {
 public:
  explicit QueuedLoads(std::shared_ptr<storage::Storage> s) : store(NewDBStore(std::move(s))) {}
  void LoadList() override { list = true; }
  void LoadTask(int64_t id, bool withHistory) override { tasks[id] = tasks[id] || withHistory; }

  void Settle(WindowModel& m) {
    auto ctx = base::Background();
    while (list || !tasks.empty()) {
      if (list) {
        list = false;
        m.ListLoaded(store->ListTasks(ctx));
      }
      auto asked = std::move(tasks);
      tasks.clear();
      for (const auto& [id, history] : asked) {
        TaskView v;
        v.ID = id;
        if (auto t = store->GetTask(ctx, id)) {
          v.Found = true;
          v.Task = *t;
          v.Traces = *store->GetTraces(ctx, id);
          v.TracesRead = true;
          if (history) v.History = *store->GetHistory(ctx, id);
          v.Extra = extra;
        }
        m.TaskLoaded(v);
      }
    }
  }

  std::shared_ptr<DBStore> store;
  bool list = false;
  std::map<int64_t, bool> tasks;
  std::vector<std::string> extra;
};

class WindowModelTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    storetest::StoreTest::SetUp();
    loads = std::make_unique<QueuedLoads>(store_);
    model = std::make_unique<WindowModel>(canvas, *loads, [] { return std::time_t(1700000000); });
    canvas.model = model.get();
  }
  void TearDown() override {
    model.reset();
    loads.reset();
    storetest::StoreTest::TearDown();
  }
  void Settle() { loads->Settle(*model); }
  storage::Task Task(const std::string& chat, const std::string& title) {
    storage::Task t;
    t.ChatID = chat;
    t.Title = title;
    t.Goal = "цель";
    EXPECT_TRUE(store_->CreateTask(ctx_, t).has_value());
    return t;
  }
  std::string text(const chat::Address& a) { return canvas.tabs[a].text; }

  const std::string hhmm = ClockText(1700000000);
  RecordingCanvas canvas;
  std::unique_ptr<QueuedLoads> loads;
  std::unique_ptr<WindowModel> model;
};

TEST_F(WindowModelTest, TypedTextIsEchoedWithItsTimeAndRepliesReachTheTab) {
  model->Start();
  Settle();
  ASSERT_EQ(canvas.order, std::vector<chat::Address>{"ui://sess-1"});
  EXPECT_EQ(canvas.tabs["ui://sess-1"].caption, "Новый чат");
  EXPECT_EQ(model->Current(), "ui://sess-1");
  EXPECT_EQ(text("ui://sess-1"), "");  // empty: the window shows how to start instead

  EXPECT_FALSE(model->Submit("ui://sess-1", " \n\t "));
  EXPECT_FALSE(model->Submit("ui://sess-9", "привет"));
  auto s = model->Submit("ui://sess-1", "  привет\nвторая строка \n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, "ui://sess-1");
  EXPECT_EQ(s->Address, "ui://sess-1");
  EXPECT_EQ(model->Find("ui://sess-1")->LastSent, "привет\nвторая строка");

  model->Deliver("ui://sess-1", chat::Message{"Выберите **вариант**", {{"a", "Первый"}, {"b", "Второй"}}, {}}, false);
  model->Deliver("ui://sess-1", chat::Message{"Точно?", {}, "q_1"}, true);
  model->Deliver("ui://sess-77", chat::Message{"никуда", {}, {}}, false);
  EXPECT_EQ(text("ui://sess-1"), hhmm + " 👤 привет\nвторая строка\n\n" + hhmm +
                                     " 🤖 Выберите **вариант**\nПервый\nВторой\n\n" + hhmm + " ❓ Точно?\n\n");
  // The user's text is plain; what the system says is Markdown.
  const auto& parts = model->Find("ui://sess-1")->Text.Parts();
  ASSERT_GE(parts.size(), 2u);
  EXPECT_FALSE(parts[0].markdown);
  EXPECT_TRUE(parts[1].markdown);

  model->SetMarks(PlainMarks());
  model->Deliver("ui://sess-1", chat::Message{"без картинок", {}, {}}, false);
  EXPECT_TRUE(text("ui://sess-1").ends_with(hhmm + " Corvantis: без картинок\n\n"));
}

// A reply shows below the transcript while it is being written (its end, when long), and goes
// when the reply itself arrives.
TEST_F(WindowModelTest, AReplyBeingWrittenShowsUntilItArrives) {
  model->Start();
  Settle();
  const chat::Address tab = "ui://sess-1";
  ASSERT_TRUE(model->Submit(tab, "привет"));
  model->Draft(tab, "При");
  EXPECT_EQ(canvas.tabs[tab].draft, "🤖 При");
  std::string cyr;
  for (size_t i = 0; i < WindowModel::kDraftShown; ++i) cyr += "ж";  // two bytes each
  model->Draft(tab, cyr + "!");
  const std::string& shown = canvas.tabs[tab].draft;
  EXPECT_TRUE(shown.starts_with("🤖 …ж")) << shown.substr(0, 20);
  EXPECT_TRUE(shown.ends_with("ж!"));
  EXPECT_LE(shown.size(), std::string("🤖 …").size() + WindowModel::kDraftShown);

  model->Deliver(tab, chat::Message{"Привет!", {}, {}}, false);
  EXPECT_EQ(canvas.tabs[tab].draft, "");
  EXPECT_TRUE(text(tab).ends_with("🤖 Привет!\n\n"));
  // The end of the turn says so once more: nothing left to clear, nothing drawn.
  const int calls = canvas.tabs[tab].draftCalls;
  model->Draft(tab, "");
  EXPECT_EQ(canvas.tabs[tab].draftCalls, calls);
  model->Draft("ui://sess-9", "никуда");
  EXPECT_FALSE(canvas.tabs.contains("ui://sess-9"));
}

TEST_F(WindowModelTest, StartBindsTheTabAndASecondStartOpensANewOne) {
  model->Start();
  model->Submit("ui://sess-1", "/start");
  auto t1 = Task("ui://sess-1", "");
  model->TaskCreated({t1.ID, t1.ChatID, ""});
  Settle();
  EXPECT_EQ(canvas.tabs["ui://sess-1"].caption, "Задача #" + std::to_string(t1.ID));
  EXPECT_EQ(canvas.tabs["ui://sess-1"].bound, t1.ID);
  EXPECT_EQ(model->Selected(), t1.ID);
  EXPECT_EQ(canvas.marked, t1.ID);
  EXPECT_EQ(canvas.detail, " / draft");

  // The reply goes to the tab through the channel; the same text as history is not shown twice.
  model->Deliver("ui://sess-1", chat::Message{"на связи", {}, {}}, false);
  model->HistoryAppended({t1.ID, "assistant", "на связи"});
  model->HistoryAppended({t1.ID, "user", "/start"});
  EXPECT_EQ(text("ui://sess-1"), hhmm + " 👤 /start\n\n" + hhmm + " 🤖 на связи\n\n");

  // Another "/start" from the bound tab: the new task gets a tab of its own, made current, and
  // the replies meant for the old tab go there.
  model->Submit("ui://sess-1", "/start");
  auto t2 = Task("ui://sess-1", "Вторая");
  model->TaskCreated({t2.ID, t2.ChatID, t2.Title});
  Settle();
  ASSERT_EQ(canvas.order.size(), 2u);
  const chat::Address second = canvas.order[1];
  EXPECT_EQ(canvas.tabs[second].caption, "Вторая");
  EXPECT_EQ(canvas.tabs[second].bound, t2.ID);
  EXPECT_EQ(canvas.tabs["ui://sess-1"].bound, t1.ID);
  EXPECT_EQ(canvas.shown, second);
  EXPECT_EQ(model->Selected(), t2.ID);
  EXPECT_EQ(canvas.detail, "Вторая / draft");
  model->Deliver("ui://sess-1", chat::Message{"вторая на связи", {}, {}}, false);
  model->HistoryAppended({t2.ID, "assistant", "вторая на связи"});
  EXPECT_EQ(text(second), hhmm + " 🤖 вторая на связи\n\n");
  EXPECT_EQ(model->TaskTabs(), (std::vector<int64_t>{t1.ID, t2.ID}));
}

TEST_F(WindowModelTest, PickingTasksOpensTheirTabsOnceWithTheirHistory) {
  auto mine = Task("ui://sess-5", "Health");
  ASSERT_FALSE(store_->AppendHistory(ctx_, mine.ID, "user", "нужен **health**"));
  ASSERT_FALSE(store_->AppendHistory(ctx_, mine.ID, "assistant", "Предлагаю **черновик**"));
  storage::Trace tr;
  tr.TaskID = mine.ID;
  tr.Agent = "dev";
  ASSERT_TRUE(store_->AppendTrace(ctx_, tr).has_value());
  auto tg = Task("424242", "Из телеграма");
  model->Start();
  Settle();
  ASSERT_EQ(canvas.tasks.size(), 2u);

  model->PickTask(mine.ID);
  Settle();
  ASSERT_EQ(canvas.order.size(), 2u);
  const chat::Address tab = canvas.order[1];
  EXPECT_EQ(canvas.tabs[tab].caption, "Health");
  EXPECT_EQ(canvas.shown, tab);
  EXPECT_EQ(model->Find(tab)->S.UserID, "ui://sess-5");
  // Stored entries carry the time they were stored.
  const std::string text = canvas.tabs[tab].text;
  EXPECT_NE(text.find(" 👤 нужен **health**\n\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" 🤖 Предлагаю **черновик**\n\n— dev (running)\n")) << text;
  EXPECT_EQ(text.substr(2, 1), ":");
  EXPECT_EQ(canvas.detail, "Health / draft");
  EXPECT_EQ(canvas.state, "DEV: running\n");

  // Again, also while selected, also after the tab was closed: one tab, shown again.
  model->PickTask(mine.ID);
  Settle();
  EXPECT_EQ(canvas.order.size(), 2u);
  model->CloseTab(tab);
  EXPECT_EQ(canvas.order.size(), 1u);
  model->PickTask(mine.ID);
  Settle();
  ASSERT_EQ(canvas.order.size(), 2u);
  EXPECT_EQ(canvas.shown, canvas.order[1]);

  // A task from another channel gets no tab; its details still show.
  model->PickTask(tg.ID);
  Settle();
  EXPECT_EQ(canvas.order.size(), 2u);
  EXPECT_EQ(model->Selected(), tg.ID);
  EXPECT_EQ(canvas.detail, "Из телеграма / draft");
  EXPECT_EQ(canvas.state, "Нет активных агентов.\n");

  // Selecting a task tab selects its task.
  model->ActivateTab(canvas.order[1]);
  Settle();
  EXPECT_EQ(model->Selected(), mine.ID);
  EXPECT_EQ(canvas.marked, mine.ID);
}

TEST_F(WindowModelTest, StateShowsTheSelectedTasksRunsOnlyWithExtraLines) {
  auto a = Task("1", "A");
  auto b = Task("2", "B");
  loads->extra = {"Стоимость: 0,42 $"};
  model->Start();
  model->PickTask(a.ID);
  Settle();
  EXPECT_EQ(canvas.state, "Нет активных агентов.\nСтоимость: 0,42 $\n");

  model->TaskStatusChanged({a.ID, "approved", "running"});
  model->TraceAppended({b.ID, "dev", "running"});
  model->AgentActivity({a.ID, "dev", "implement"});
  model->TaskStatusChanged({b.ID, "approved", "running"});
  EXPECT_EQ(canvas.state, "Нет активных агентов.\nСтоимость: 0,42 $\n⏳ #" + std::to_string(a.ID) +
                              ": approved → running\nDEV → implement\n");
  // The status change re-reads the task: its lines stay under the stored ones.
  ForceStatus(a.ID, "running");
  Settle();
  EXPECT_EQ(canvas.detail, "A / running");
  EXPECT_EQ(canvas.state, "Нет активных агентов.\nСтоимость: 0,42 $\n⏳ #" + std::to_string(a.ID) +
                              ": approved → running\nDEV → implement\n");

  model->PickTask(b.ID);
  Settle();
  EXPECT_EQ(canvas.state, "Нет активных агентов.\nСтоимость: 0,42 $\nDEV: running\n⏳ #" +
                              std::to_string(b.ID) + ": approved → running\n");

  // The selected task deleted: its details go.
  ASSERT_FALSE(store_->DeleteTask(ctx_, b.ID));
  model->TaskDeleted({b.ID});
  Settle();
  EXPECT_EQ(model->Selected(), 0);
  EXPECT_EQ(canvas.detail, "—");
  EXPECT_EQ(canvas.state, "Нет активных агентов.");
  EXPECT_EQ(canvas.tasks.size(), 1u);
}

TEST_F(WindowModelTest, UnreadCountsAndNotificationsWhileNotLookedAt) {
  model->Start();
  model->NewChat();
  EXPECT_EQ(model->Current(), "ui://sess-2");
  model->Deliver("ui://sess-1", chat::Message{"фоном", {}, {}}, false);
  model->Deliver("ui://sess-1", chat::Message{"ещё", {}, {}}, false);
  EXPECT_EQ(canvas.tabs["ui://sess-1"].caption, "(2) Новый чат");
  model->Deliver("ui://sess-2", chat::Message{"здесь", {}, {}}, false);
  EXPECT_EQ(canvas.tabs["ui://sess-2"].caption, "Новый чат");
  model->ActivateTab("ui://sess-1");
  EXPECT_EQ(canvas.tabs["ui://sess-1"].caption, "Новый чат");
  EXPECT_TRUE(canvas.notes.empty());

  // Not looked at: the current tab counts too, and questions and a task's end are told outside.
  model->SetActive(false);
  model->Deliver("ui://sess-1", chat::Message{"ответ", {}, {}}, false);
  EXPECT_EQ(canvas.tabs["ui://sess-1"].caption, "(1) Новый чат");
  model->Deliver("ui://sess-1", chat::Message{"Какой репозиторий?\nподробности", {}, "q_1"}, true);
  model->TaskStatusChanged({7, "running", "failed"});
  model->TaskStatusChanged({8, "collecting", "ready"});  // not an end
  EXPECT_EQ(canvas.notes, (std::vector<std::string>{"Corvantis: Новый чат: Какой репозиторий?",
                                                    "Corvantis: ❌ #7: running → failed"}));
  model->SetActive(true);
  EXPECT_EQ(canvas.tabs["ui://sess-1"].caption, "Новый чат");

  // Closing tabs: a neighbour becomes current; the last one closed leaves a fresh free chat.
  model->CloseTab("ui://sess-1");
  EXPECT_EQ(canvas.shown, "ui://sess-2");
  model->CloseTab("ui://sess-2");
  EXPECT_EQ(canvas.order, std::vector<chat::Address>{"ui://sess-3"});
  EXPECT_EQ(model->Current(), "ui://sess-3");
}

TEST_F(WindowModelTest, TaskTabsOfTheLastRunComeBackWithoutTakingTheFocus) {
  auto a = Task("ui://sess-3", "Первая");
  auto tg = Task("424242", "Чужая");
  model->Start({a.ID, tg.ID, 999});
  Settle();
  ASSERT_EQ(canvas.order.size(), 2u);
  EXPECT_EQ(canvas.tabs[canvas.order[1]].caption, "Первая");
  EXPECT_EQ(model->Current(), "ui://sess-1");
  EXPECT_EQ(model->TaskTabs(), std::vector<int64_t>{a.ID});
  EXPECT_EQ(model->Selected(), 0);
}

TEST_F(WindowModelTest, ListFailureKeepsTheOldListAndIsLogged) {
  Task("1", "a");
  model->Start();
  Settle();
  ASSERT_EQ(canvas.tasks.size(), 1u);
  model->ListLoaded(base::Fail(base::Error::New("нет базы")));
  EXPECT_EQ(canvas.tasks.size(), 1u);
  EXPECT_NE(log_->Text().find("ui: list tasks: нет базы"), std::string::npos) << log_->Text();
}

TEST_F(WindowModelTest, TranscriptKeepsItsLastBytesAndRedrawsOnlyThen) {
  model->Start();
  const std::string chunk(999, 'a');
  for (int i = 0; i < 210; ++i) model->Deliver("ui://sess-1", chat::Message{"ж" + chunk + std::to_string(i), {}, {}}, false);
  const std::string& t = text("ui://sess-1");
  EXPECT_LE(t.size(), kTextCap);
  EXPECT_GE(t.size(), kTextCap - 3);
  EXPECT_TRUE(t.ends_with(chunk + "209\n\n"));
  EXPECT_NE(static_cast<unsigned char>(t[0]) & 0xC0, 0x80);  // starts on a character
  EXPECT_GT(canvas.tabs["ui://sess-1"].redraws, 0);
  EXPECT_LT(canvas.tabs["ui://sess-1"].redraws, 20);
}

}  // namespace
}  // namespace corvantis::ui
