// Messages typed in the window's tabs travel through a real router to the handler as that tab's
// user, and the handler's replies come back to the tab they were typed in. The entry takes
// several lines, brings back the last message, and the buttons send their commands. A router
// whose queue is full holds the messages back, never the window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <QListView>
#include <QPushButton>
#include <QTimer>

#include "chat/router.h"
#include "core/dispatch.h"
#include "events/bus.h"
#include "events/store.h"
#include "ui/controller.h"
#include "testutil/wait.h"
#include "window_fixture.h"

namespace corvantis::desktop {
namespace {

void typeInto(QPlainTextEdit* entry, const QString& text) {
  TypeText(entry, text);
  QTest::keyClick(entry, Qt::Key_Return);
}

QPushButton* button(int tab, const char* caption) {
  for (auto* b : WindowTest::Tabs()->widget(tab)->findChildren<QPushButton*>()) {
    if (b->text() == QString::fromUtf8(caption)) return b;
  }
  return nullptr;
}

TEST_F(WindowTest, TypedMessagesReachTheRouterAsTheTabsUserAndRepliesComeBack) {
  std::mutex mu;
  std::vector<chat::Incoming> seen;
  std::shared_ptr<chat::Router> router;
  router = chat::NewRouter([&](chat::Incoming in) {
    {
      std::lock_guard lk(mu);
      seen.push_back(in);
    }
    (void)router->Send(base::Background(), in.UserID, chat::Message{"ответ: " + in.Msg.Text, {}, {}});
  });
  auto owned = MakeTask("ui://sess-1", "Своя");
  window_ = MakeWindow();
  ASSERT_FALSE(router->Attach(window_));

  // Shift+Enter breaks the line; Enter sends both lines; the text shows at once, then the answer.
  QPlainTextEdit* entry = EntryOf(0);
  TypeText(entry, "привет");
  QTest::keyClick(entry, Qt::Key_Return, Qt::ShiftModifier);
  typeInto(entry, "вторая");
  EXPECT_TRUE(entry->toPlainText().isEmpty());
  ASSERT_TRUE(Pump([&] { return Shown(0).find("ответ: привет") != std::string::npos; }));
  EXPECT_NE(Shown(0).find("привет\nвторая\n"), std::string::npos) << Shown(0);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].UserID, "ui://sess-1");
    EXPECT_EQ(seen[0].Address, "ui://sess-1");
    EXPECT_EQ(seen[0].Msg.Text, "привет\nвторая");
    EXPECT_EQ(seen[0].Channel.get(), static_cast<chat::Channel*>(window_.get()));
  }
  // Up in the empty entry brings the last message back; blanks are neither sent nor cleared.
  QTest::keyClick(entry, Qt::Key_Up);
  EXPECT_EQ(entry->toPlainText().toStdString(), "привет\nвторая");
  entry->setPlainText("   ");
  QTest::keyClick(entry, Qt::Key_Return);
  EXPECT_EQ(entry->toPlainText().toStdString(), "   ");
  entry->clear();

  // The task tab talks as the task's owner from an address of its own; the answer goes there.
  auto* list = Part<QListView>("tasks");
  ASSERT_TRUE(Pump([&] { return list->model()->rowCount() == 1; }));
  emit list->clicked(list->model()->index(0, 0));
  ASSERT_TRUE(Pump([&] { return Tabs()->count() == 2; }));
  typeInto(EntryOf(1), "третье");
  ASSERT_TRUE(Pump([&] { return Shown(1).find("ответ: третье") != std::string::npos; }));
  EXPECT_EQ(Shown(0).find("третье"), std::string::npos);
  // The buttons submit through the same path; "Перезапустить" names the bound task.
  ASSERT_NE(button(0, "Перезапустить"), nullptr);
  EXPECT_FALSE(button(0, "Перезапустить")->isEnabled());
  for (const char* caption : {"Новая", "Создавай", "Пропустить", "Перезапустить", "Отмена"}) {
    ASSERT_NE(button(1, caption), nullptr) << caption;
    button(1, caption)->click();
  }
  ASSERT_TRUE(Pump([&] { return Shown(1).find("ответ: /cancel") != std::string::npos; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[1].UserID, "ui://sess-1");
  EXPECT_EQ(seen[1].Address, "ui://sess-2");
  std::vector<std::string> texts;
  for (std::size_t i = 2; i < seen.size(); ++i) texts.push_back(seen[i].Msg.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"/start", "создавай", "/skip", "/retry " + std::to_string(owned.ID),
                                             "/cancel"}));
}

// No analyst behind these tabs: only commands are typed.
class NoDecider : public core::Decider {
 public:
  base::Result<core::Decision> Decide(const base::ContextPtr&, const std::vector<core::Message>&, storage::Task,
                                      bool) override {
    return base::Fail(base::Error::New("no analyst here"));
  }
};

// "/start" in a tab whose task the worker runs: the next task opens in a tab of its own, and the
// running one goes on in the first.
TEST_F(WindowTest, StartInATabWhoseTaskRunsOpensTheNextTaskInANewTab) {
  auto domain = events::New(256);
  auto logs = events::NewLogBus(1024);
  core::Core dialogue;
  dialogue.Store = events::NewStore(store_, domain);
  dialogue.Decide = std::make_shared<NoDecider>();
  std::shared_ptr<chat::Router> router;
  core::Dispatcher incoming([&](const base::ContextPtr& ctx, const std::string& user, const std::string& text) {
    (void)router->Send(ctx, user, chat::Message{text, {}, {}});
  });
  router = chat::NewRouter(
      [&](chat::Incoming in) { incoming.Handle(base::Background(), &dialogue, in.UserID, in.Msg.Text); });
  window_ = MakeWindow();
  auto controller = ui::New(domain, logs, window_);
  controller->Start();
  ASSERT_FALSE(router->Attach(window_));

  typeInto(EntryOf(0), "/start");
  ASSERT_TRUE(Pump([&] { return TabCaption(0) == "Задача #1" && Shown(0).find("на связи") != std::string::npos; }))
      << TabCaption(0) << "\n" << Shown(0);
  for (const char* s : {"ready", "approved", "running"}) ForceStatus(1, s);

  typeInto(EntryOf(0), "/start");
  // The tab opens with the new task, which starts its dialogue a moment later.
  const std::string statuses = "SELECT group_concat(status, ' ') FROM (SELECT status FROM tasks ORDER BY id)";
  ASSERT_TRUE(Pump([&] { return Tabs()->count() == 2 && Query(statuses) == "running collecting"; }))
      << Tabs()->count() << " tabs; " << Query(statuses);
  EXPECT_EQ(TabCaption(0), "Задача #1");
  EXPECT_EQ(TabCaption(1), "Задача #2");
  EXPECT_EQ(Tabs()->currentIndex(), 1);

  // The new tab's "/cancel" ends the task in dialogue there, not the running one.
  typeInto(EntryOf(1), "/cancel");
  ASSERT_TRUE(Pump([&] { return Shown(1).find("🚫 Отменил.") != std::string::npos; })) << Shown(1);
  EXPECT_EQ(Query(statuses), "running cancelled");
  router->Stop();
  controller->Close();
}

TEST_F(WindowTest, TypingWhileTheRoutersQueueIsFullKeepsTheWindowResponsive) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> handled{0};
  auto router = chat::NewRouter([&](chat::Incoming) {
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return open; });
    ++handled;
  });
  window_ = MakeWindow();
  ASSERT_FALSE(router->Attach(window_));
  for (int i = 0; i < 11; ++i) Part<QPushButton>("newChat")->click();

  // Twelve users: four are being handled, four wait in the router's queue, and the router
  // would hold the caller of the rest.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) typeInto(EntryOf(i), "сообщение");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // The event loop still runs: a timer fires and a click is handled while the router is full.
  bool ticked = false;
  QTimer::singleShot(20, [&] { ticked = true; });
  ASSERT_TRUE(Pump([&] { return ticked; }));
  Part<QPushButton>("newChat")->click();
  EXPECT_EQ(Tabs()->count(), 13);
  EXPECT_EQ(handled.load(), 0);

  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(testutil::WaitUntil([&] { return handled.load() == 12; }));
}

}  // namespace
}  // namespace corvantis::desktop
