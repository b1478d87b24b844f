// The window on the offscreen platform over a real store: tabs and their addresses, task tabs,
// history, the channel's Send and Ask, event handling, the persisted split and closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QMenu>
#include <QTimer>

#include <thread>

#include "desktop/log_panel.h"
#include "desktop/panels.h"
#include "desktop/task_list.h"
#include "events/bus.h"
#include "ui/controller.h"
#include "testutil/wait.h"
#include "window_fixture.h"

namespace corvantis::desktop {
namespace {

testutil::QtTestEnv env;

std::string tabTitle(Window& w, int i) { return w.ChatTabs()->tabText(i).toStdString(); }

TEST_F(WindowTest, FirstTabAndNewTabsWithTheirAddresses) {
  auto w = MakeWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Frame()->windowTitle().toStdString(), "Corvantis");
  ASSERT_EQ(w->ChatTabs()->count(), 1);
  EXPECT_EQ(tabTitle(*w, 0), "Новый чат");
  EXPECT_EQ(w->TabAddress(0), "ui://sess-1");
  ASSERT_NE(w->SessionOf("ui://sess-1"), nullptr);
  EXPECT_EQ(w->SessionOf("ui://sess-1")->UserID, "ui://sess-1");
  EXPECT_EQ(w->BottomTabs()->tabText(0).toStdString(), "Логи");
  EXPECT_EQ(w->BottomTabs()->tabText(1).toStdString(), "Состояние");
  EXPECT_EQ(w->NewChatButton()->text().toStdString(), "Новый чат");
  EXPECT_EQ(w->QuitButton()->text().toStdString(), "Завершить");

  w->NewChatButton()->click();
  w->NewChatButton()->click();
  ASSERT_EQ(w->ChatTabs()->count(), 3);
  EXPECT_EQ(w->ChatTabs()->currentIndex(), 2);
  EXPECT_EQ(w->TabAddress(1), "ui://sess-2");
  EXPECT_EQ(w->TabAddress(2), "ui://sess-3");
  EXPECT_EQ(tabTitle(*w, 2), "Новый чат");
  EXPECT_EQ(w->Panel("ui://sess-3")->Text(), "Выберите задачу.");
}

TEST_F(WindowTest, TaskTabOpensOnceWithItsRenderedHistory) {
  auto t = MakeTask("ui://sess-9", "Health");
  ASSERT_FALSE(store_->AppendHistory(ctx_, t.ID, "user", "нужен **health**"));
  ASSERT_FALSE(store_->AppendHistory(ctx_, t.ID, "assistant", "Предлагаю **черновик**"));
  storage::Trace tr;
  tr.TaskID = t.ID;
  tr.Agent = "dev";
  ASSERT_TRUE(store_->AppendTrace(ctx_, tr).has_value());
  auto untitled = MakeTask("ui://sess-4", "");
  auto other = MakeTask("424242", "Из телеграма");

  auto w = MakeWindow();
  ASSERT_EQ(w->TaskList().Count(), 3);
  EXPECT_EQ(w->TaskList().RowText(0), "Из телеграма\ndraft");

  w->TaskList().Select(t.ID);  // as a click on its row does
  ASSERT_EQ(w->ChatTabs()->count(), 2);
  EXPECT_EQ(w->ChatTabs()->currentIndex(), 1);
  EXPECT_EQ(tabTitle(*w, 1), "Health");
  const chat::Address addr = w->TabAddress(1);
  EXPECT_EQ(addr, "ui://sess-2");
  EXPECT_EQ(w->SessionOf(addr)->UserID, "ui://sess-9");
  EXPECT_EQ(w->SessionOf(addr)->BoundTask, t.ID);
  EXPECT_TRUE(w->Panel(addr)->RetryButton()->isEnabled());
  EXPECT_EQ(w->Panel(addr)->Text(),
            "👤 нужен **health**\n\n🤖 Предлагаю **черновик**\n\n— dev (running)\n");
  const std::string shown = w->Panel(addr)->ShownText();
  EXPECT_NE(shown.find("👤 нужен **health**"), std::string::npos) << shown;
  EXPECT_NE(shown.find("🤖 Предлагаю черновик"), std::string::npos) << shown;
  EXPECT_EQ(w->Selected(), t.ID);
  EXPECT_EQ(w->Detail().Title(), "Health");
  EXPECT_EQ(w->Detail().Detail(), "Цель: цель");
  EXPECT_EQ(w->State().Text(), "DEV: running\n");

  // Asked for again, however often and by whichever way: the same tab.
  w->ChatTabs()->setCurrentIndex(0);
  w->OpenTaskTab(t.ID);
  w->OpenTaskTab(t.ID);
  w->TaskList().Select(other.ID);
  w->TaskList().Select(t.ID);
  EXPECT_EQ(w->ChatTabs()->count(), 2);
  EXPECT_EQ(w->ChatTabs()->currentIndex(), 1);

  // A task from another channel gets no tab; its state still shows.
  w->TaskList().Select(other.ID);
  EXPECT_EQ(w->ChatTabs()->count(), 2);
  EXPECT_EQ(w->Selected(), other.ID);
  EXPECT_EQ(w->Detail().Title(), "Из телеграма");
  EXPECT_EQ(w->State().Text(), "Нет активных агентов.");

  // No title: the tab is named by the number; no history: the hint.
  w->TaskList().Select(untitled.ID);
  ASSERT_EQ(w->ChatTabs()->count(), 3);
  EXPECT_EQ(tabTitle(*w, 2), "Задача #" + std::to_string(untitled.ID));
  EXPECT_EQ(w->Panel(w->TabAddress(2))->Text(), "Нет сообщений. /start — начать задачу.");
  EXPECT_EQ(w->TaskList().RowText(1), "(без названия)\ndraft");

  // Selecting the task tab selects its task again.
  w->ChatTabs()->setCurrentIndex(1);
  EXPECT_EQ(w->Selected(), t.ID);
}

TEST_F(WindowTest, SendAndAskShowTextAndOptionsInTheAddressedTab) {
  auto w = MakeWindow();
  w->AddFreeTab();
  chat::Message m{"Выберите вариант", {{"a", "Первый"}, {"b", "Второй"}}, {}};
  EXPECT_FALSE(w->Send(ctx_, "ui://sess-1", m));
  EXPECT_FALSE(w->Ask(ctx_, "ui://sess-2", chat::Message{"Точно?", {}, "q_1"}));
  EXPECT_FALSE(w->Send(ctx_, "ui://sess-77", m));  // no such tab: nothing, no error
  EXPECT_FALSE(w->Send(ctx_, "424242", m));
  ASSERT_TRUE(Pump([&] { return w->Panel("ui://sess-2")->Text().find("❓") != std::string::npos; }));
  EXPECT_EQ(w->Panel("ui://sess-1")->Text(), "Выберите задачу.🤖 Выберите вариант\nПервый\nВторой\n\n");
  EXPECT_EQ(w->Panel("ui://sess-2")->Text(), "Выберите задачу.❓ Точно?\n\n");
  EXPECT_NE(w->Panel("ui://sess-1")->ShownText().find("🤖 Выберите вариант\nПервый\nВторой"), std::string::npos);
}

TEST_F(WindowTest, StatusChangesAppendBadgeLinesAfterRereadingTheTask) {
  auto t = MakeTask("424242", "Задача");
  storage::Trace tr;
  tr.TaskID = t.ID;
  tr.Agent = "dev";
  tr.SessionID = "s1";
  ASSERT_TRUE(store_->AppendTrace(ctx_, tr).has_value());
  auto w = MakeWindow();
  w->SelectTask(t.ID);
  EXPECT_EQ(w->State().Text(), "DEV: running (session s1)\n");

  ForceStatus(t.ID, "running");
  w->OnTaskStatusChanged({t.ID, "approved", "running"});
  ASSERT_TRUE(Pump([&] { return w->State().Text().find("→") != std::string::npos; }));
  EXPECT_EQ(w->State().Text(), "DEV: running (session s1)\n⏳ #" + std::to_string(t.ID) + ": approved → running\n");
  EXPECT_EQ(w->Detail().Status(), "running");
  EXPECT_EQ(w->TaskList().RowText(0), "Задача\nrunning");

  // Another task's change re-reads nothing of the selected one, but its line is appended too.
  w->OnTaskStatusChanged({999, "running", "timeout"});
  w->OnTraceAppended({t.ID, "reviewer", "success"});
  w->OnAgentActivity({t.ID, "postmortem", "postmortem"});
  ASSERT_TRUE(Pump([&] { return w->State().Text().find("POSTMORTEM") != std::string::npos; }));
  EXPECT_EQ(w->State().Text(), "DEV: running (session s1)\n⏳ #" + std::to_string(t.ID) +
                                   ": approved → running\n• #999: running → timeout\nREVIEWER: success\n"
                                   "POSTMORTEM → postmortem\n");
}

TEST_F(WindowTest, StoreEventsKeepTheWindowLive) {
  auto domain = events::New(256);
  auto logs = events::NewLogBus(1024);
  auto w = MakeWindow();
  auto controller = ui::New(domain, logs, w);
  controller->Start();

  // A task started from the first tab binds that tab and becomes the selected task.
  auto t = MakeTask("ui://sess-1", "Новая задача");
  domain->Publish(events::TaskCreated{t.ID, t.ChatID, t.Title});
  ASSERT_TRUE(Pump([&] { return w->TaskList().Count() == 1 && w->Selected() == t.ID; }));
  EXPECT_EQ(tabTitle(*w, 0), "Задача #" + std::to_string(t.ID));
  EXPECT_EQ(w->SessionOf("ui://sess-1")->BoundTask, t.ID);
  EXPECT_TRUE(w->Panel("ui://sess-1")->RetryButton()->isEnabled());
  EXPECT_EQ(w->ChatTabs()->count(), 1);  // its own tab, not a new one

  domain->Publish(events::HistoryAppended{t.ID, "user", "текст **как есть**"});
  domain->Publish(events::HistoryAppended{t.ID, "assistant", "ответ"});
  ASSERT_TRUE(Pump([&] { return w->Panel("ui://sess-1")->Text().find("ответ") != std::string::npos; }));
  EXPECT_EQ(w->Panel("ui://sess-1")->Text(), "Выберите задачу.👤 текст **как есть**\n\n🤖 ответ\n\n");

  Exec("UPDATE tasks SET title = 'Переименована' WHERE id = " + std::to_string(t.ID));
  domain->Publish(events::TaskUpdated{t.ID});
  ASSERT_TRUE(Pump([&] { return w->Detail().Title() == "Переименована"; }));
  EXPECT_EQ(w->TaskList().RowText(0), "Переименована\ndraft");

  ASSERT_FALSE(store_->DeleteTask(ctx_, t.ID));
  domain->Publish(events::TaskDeleted{t.ID});
  ASSERT_TRUE(Pump([&] { return w->TaskList().Count() == 0; }));
  EXPECT_EQ(w->Selected(), 0);

  // Fifty lines arriving while the interface is busy are handed over in one batch and shown
  // with one refresh.
  const int before = w->Logs().Batches();
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) logs->Publish(events::LogLine{"info", "строка " + std::to_string(i)});
  });
  producer.join();
  ASSERT_TRUE(testutil::WaitUntil([&] { return w->PendingLogLines() == 50; }));
  ASSERT_TRUE(Pump([&] { return w->Logs().Refreshes() == 1; }));
  EXPECT_EQ(w->Logs().Batches() - before, 1);
  EXPECT_EQ(w->Logs().Buffer().Live(), 50u);
  EXPECT_TRUE(w->Logs().Text().starts_with("строка 0\nстрока 1\n")) << w->Logs().Text();
  controller->Close();
}

TEST_F(WindowTest, ListFailureKeepsTheOldListAndIsLogged) {
  MakeTask("1", "a");
  auto w = MakeWindow();
  ASSERT_EQ(w->TaskList().Count(), 1);
  ASSERT_FALSE(store_->Close());
  w->OnTaskCreated({5, "1", "b"});
  ASSERT_TRUE(Pump([&] { return log_->Text().find("ui: list tasks: ") != std::string::npos; }));
  EXPECT_EQ(w->TaskList().Count(), 1);
  EXPECT_EQ(w->Detail().Title(), "—");  // the new task could not be read either
  EXPECT_EQ(w->State().Text(), "Нет активных агентов.");
}

TEST_F(WindowTest, SplitOffsetIsRestoredOnTheNextStart) {
  const std::string id = FreshID();
  {
    auto w = MakeWindow({}, id);
    w->Frame()->show();
    ASSERT_TRUE(Pump([&] { return w->Frame()->isVisible(); }));
    EXPECT_NEAR(w->SplitOffset(), 0.3, 0.01);  // nothing stored yet
    w->SetSplitOffset(0.42);
    EXPECT_NEAR(w->SplitOffset(), 0.42, 0.01);
    w->QuitButton()->click();  // saves the layout; no quit action set, so nothing else
  }
  {
    auto w = MakeWindow({}, id);
    w->Frame()->show();
    ASSERT_TRUE(Pump([&] { return w->Frame()->isVisible(); }));
    EXPECT_NEAR(w->SplitOffset(), 0.42, 0.01);
    w->SetSplitOffset(0.35);
    w->Frame()->close();  // closing the frame saves it as well
  }
  auto w = MakeWindow({}, id);
  EXPECT_NEAR(w->SplitOffset(), 0.35, 0.01);
}

TEST_F(WindowTest, ClosingTheFrameMinimisesWithoutATray) {
  auto w = MakeWindow();
  EXPECT_EQ(w->Tray(), nullptr);
  w->Frame()->show();
  ASSERT_TRUE(Pump([&] { return w->Frame()->isVisible(); }));
  w->Frame()->close();
  EXPECT_TRUE(w->Frame()->isMinimized());
  EXPECT_TRUE(w->Frame()->isVisible());
  w->Restore();
  EXPECT_FALSE(w->Frame()->isMinimized());
}

TEST_F(WindowTest, ClosingTheFrameHidesWithATrayThatBringsItBack) {
  Options opts;
  opts.trayAvailable = [] { return true; };
  auto w = MakeWindow(opts);
  ASSERT_NE(w->Tray(), nullptr);
  ASSERT_NE(w->Tray()->contextMenu(), nullptr);
  auto actions = w->Tray()->contextMenu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text().toStdString(), "Открыть");
  EXPECT_EQ(actions[1]->text().toStdString(), "Завершить");

  w->Frame()->show();
  ASSERT_TRUE(Pump([&] { return w->Frame()->isVisible(); }));
  w->Frame()->close();
  EXPECT_FALSE(w->Frame()->isVisible());
  emit w->Tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(w->Frame()->isVisible());
  EXPECT_FALSE(w->Frame()->isMinimized());

  w->Frame()->close();
  EXPECT_FALSE(w->Frame()->isVisible());
  actions[0]->trigger();
  EXPECT_TRUE(w->Frame()->isVisible());

  bool quit = false;
  w->SetOnQuit([&] { quit = true; });
  actions[1]->trigger();
  EXPECT_TRUE(quit);
}

TEST_F(WindowTest, RunEndsWithItsContextAndWithClose) {
  auto w = MakeWindow();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  QTimer::singleShot(50, [&] { cancel(); });  // after the window is up
  bool shown = false;
  QTimer::singleShot(10, [&] { shown = w->Frame()->isVisible(); });
  EXPECT_FALSE(w->Run(ctx));
  EXPECT_TRUE(shown);
  EXPECT_FALSE(w->Frame()->isVisible());  // gone as soon as the run ends
  QTimer::singleShot(50, [&] { EXPECT_FALSE(w->Close()); });
  EXPECT_FALSE(w->Run(base::Background()));
  // A context that has already ended returns at once.
  EXPECT_FALSE(w->Run(ctx));
}

}  // namespace
}  // namespace corvantis::desktop
