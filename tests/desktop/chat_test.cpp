// Messages typed in the window's tabs travel through a real router to the handler as that tab's
// user, and the handler's replies come back to the tab they were typed in. A router whose queue
// is full holds the messages back, never the window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include "chat/router.h"
#include "desktop/panels.h"
#include "desktop/task_list.h"
#include "testutil/wait.h"
#include "window_fixture.h"

namespace corvantis::desktop {
namespace {

void typeInto(ChatPanel* p, const QString& text) {
  p->Input()->setText(text);
  QTest::keyClick(p->Input(), Qt::Key_Return);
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
  auto w = MakeWindow();
  ASSERT_FALSE(router->Attach(w));

  typeInto(w->Panel("ui://sess-1"), "привет");
  ASSERT_TRUE(Pump([&] { return w->Panel("ui://sess-1")->Text().find("ответ: привет") != std::string::npos; }));
  EXPECT_EQ(w->Panel("ui://sess-1")->Text(), "Выберите задачу.🤖 ответ: привет\n\n");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].UserID, "ui://sess-1");
    EXPECT_EQ(seen[0].Address, "ui://sess-1");
    EXPECT_EQ(seen[0].Msg.Text, "привет");
    EXPECT_TRUE(seen[0].Msg.Options.empty());
    EXPECT_EQ(seen[0].Channel.get(), static_cast<chat::Channel*>(w.get()));
  }

  // The task tab talks as the task's owner from an address of its own; the answer goes there.
  w->OpenTaskTab(owned.ID);
  ASSERT_EQ(w->ChatTabs()->count(), 2);
  ChatPanel* taskTab = w->Panel("ui://sess-2");
  ASSERT_NE(taskTab, nullptr);
  typeInto(taskTab, "второе");
  ASSERT_TRUE(Pump([&] { return taskTab->Text().find("ответ: второе") != std::string::npos; }));
  EXPECT_EQ(w->Panel("ui://sess-1")->Text(), "Выберите задачу.🤖 ответ: привет\n\n");
  // Buttons submit through the same path; "Перезапустить" names the bound task.
  taskTab->Button("Перезапустить")->click();
  ASSERT_TRUE(Pump([&] { return taskTab->Text().find("ответ: /retry") != std::string::npos; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].UserID, "ui://sess-1");
  EXPECT_EQ(seen[1].Address, "ui://sess-2");
  EXPECT_EQ(seen[2].Msg.Text, "/retry " + std::to_string(owned.ID));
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
  auto w = MakeWindow();
  ASSERT_FALSE(router->Attach(w));
  for (int i = 0; i < 11; ++i) w->AddFreeTab();

  // Twelve users: four are being handled, four wait in the router's queue, and the router
  // would hold the caller of the rest.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 12; ++i) typeInto(w->Panel("ui://sess-" + std::to_string(i)), "сообщение");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_GT(w->Outgoing(), 0u);

  // The event loop still runs: a timer fires and a click is handled while the router is full.
  bool ticked = false;
  QTimer::singleShot(20, [&] { ticked = true; });
  ASSERT_TRUE(Pump([&] { return ticked; }));
  w->NewChatButton()->click();
  EXPECT_EQ(w->ChatTabs()->count(), 13);
  EXPECT_EQ(handled.load(), 0);

  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(testutil::WaitUntil([&] { return handled.load() == 12 && w->Outgoing() == 0; }));
}

}  // namespace
}  // namespace corvantis::desktop
