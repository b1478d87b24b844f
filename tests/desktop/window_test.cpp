// The window on the offscreen platform over a real store, driven through its widgets: the first
// look, tabs and shortcuts, task tabs, events through the controller, the find bar, what is kept
// for the next start, the tray and the run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTextCursor>
#include <QTimer>

#include <thread>

#include "events/bus.h"
#include "testutil/wait.h"
#include "ui/controller.h"
#include "ui/texts.h"
#include "window_fixture.h"

namespace corvantis::desktop {
namespace {

testutil::QtTestEnv env;

void showAndActivate() {
  QWidget* f = WindowTest::Frame();
  f->show();
  f->activateWindow();
  QApplication::setActiveWindow(f);
  ASSERT_TRUE(testutil::PumpUntil([&] { return f->isVisible(); }));
}

void keys(QWidget* w, QKeyCombination k) { QTest::keyClick(w, k.key(), k.keyboardModifiers()); }

TEST_F(WindowTest, FirstLookTabsAndShortcuts) {
  window_ = MakeWindow();
  ASSERT_NE(Frame(), nullptr);
  EXPECT_EQ(Frame()->windowTitle().toStdString(), "Corvantis");
  ASSERT_EQ(Tabs()->count(), 1);
  EXPECT_EQ(TabCaption(0), "Новый чат");
  // An empty tab says how to begin, as a placeholder that the first message replaces.
  EXPECT_EQ(Shown(0), "");
  EXPECT_EQ(TranscriptOf(0)->placeholderText().toStdString(), ui::HowToStart());
  auto* bottom = Part<QTabWidget>("bottomTabs");
  EXPECT_EQ(bottom->tabText(0).toStdString(), "Логи");
  EXPECT_EQ(bottom->tabText(1).toStdString(), "Состояние");
  showAndActivate();

  Part<QPushButton>("newChat")->click();
  keys(Frame(), Qt::CTRL | Qt::Key_N);
  ASSERT_EQ(Tabs()->count(), 3);
  EXPECT_EQ(Tabs()->currentIndex(), 2);
  EXPECT_TRUE(Pump([&] { return QApplication::focusWidget() == EntryOf(2); }));
  keys(Frame(), Qt::CTRL | Qt::Key_W);
  EXPECT_EQ(Tabs()->count(), 2);
  keys(Frame(), Qt::CTRL | Qt::Key_W);
  keys(Frame(), Qt::CTRL | Qt::Key_W);  // the last one goes too, and a fresh one comes
  ASSERT_EQ(Tabs()->count(), 1);
  EXPECT_EQ(TabCaption(0), "Новый чат");

  bool quit = false;
  window_->SetOnQuit([&] { quit = true; });
  keys(Frame(), Qt::CTRL | Qt::Key_Q);
  EXPECT_TRUE(quit);
}

TEST_F(WindowTest, TaskTabsOpenOnceAndEventsKeepTheWindowLive) {
  auto mine = MakeTask("ui://sess-9", "Health");
  ASSERT_FALSE(store_->AppendHistory(ctx_, mine.ID, "assistant", "Предлагаю **черновик**"));
  auto tg = MakeTask("424242", "Из телеграма");
  auto domain = events::New(256);
  auto logs = events::NewLogBus(1024);
  window_ = MakeWindow();
  auto controller = ui::New(domain, logs, window_);
  controller->Start();
  auto* list = Part<QListView>("tasks");
  ASSERT_TRUE(Pump([&] { return list->model()->rowCount() == 2; }));
  EXPECT_EQ(list->model()->index(0, 0).data().toString().toStdString(), "Из телеграма\ndraft");

  // A click on a desktop task opens its tab with its history; on a Telegram task, only details.
  auto click = [&](int row) {
    const QRect r = list->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  };
  Frame()->show();
  ASSERT_TRUE(Pump([&] { return list->isVisible(); }));
  click(1);
  ASSERT_TRUE(Pump([&] { return Tabs()->count() == 2; }));
  EXPECT_EQ(TabCaption(1), "Health");
  EXPECT_EQ(Tabs()->currentIndex(), 1);
  EXPECT_NE(Shown(1).find("🤖 Предлагаю черновик"), std::string::npos) << Shown(1);
  ASSERT_TRUE(Pump([&] { return LabelText("detailTitle") == "Health"; }));
  EXPECT_EQ(LabelText("detailText"), "Цель: цель");
  click(0);
  ASSERT_TRUE(Pump([&] { return LabelText("detailTitle") == "Из телеграма"; }));
  EXPECT_EQ(Tabs()->count(), 2);
  Tabs()->setCurrentIndex(0);
  click(1);
  click(1);  // the selected one again: its tab comes back to the front
  ASSERT_TRUE(Pump([&] { return Tabs()->currentIndex() == 1; }));
  EXPECT_EQ(Tabs()->count(), 2);

  // A status change, once: the list and the details follow; the state shows the task's line.
  ForceStatus(mine.ID, "running");
  domain->Publish(events::TaskStatusChanged{mine.ID, "approved", "running"});
  ASSERT_TRUE(Pump([&] { return LabelText("detailStatus") == "running"; }));
  auto* state = Part<QPlainTextEdit>("state");
  ASSERT_TRUE(Pump([&] { return state->toPlainText().contains("approved → running"); }));
  domain->Publish(events::TraceAppended{tg.ID, "dev", "running"});  // another task's: not shown
  domain->Publish(events::AgentActivity{mine.ID, "dev", "implement"});
  ASSERT_TRUE(Pump([&] { return state->toPlainText().contains("DEV → implement"); }));
  EXPECT_FALSE(state->toPlainText().contains("DEV: running"));

  // The selected task deleted: its details go.
  ASSERT_FALSE(store_->DeleteTask(ctx_, mine.ID));
  domain->Publish(events::TaskDeleted{mine.ID});
  ASSERT_TRUE(Pump([&] { return list->model()->rowCount() == 1; }));
  ASSERT_TRUE(Pump([&] { return LabelText("detailTitle") == "—"; }));

  // Fifty lines from another thread reach the log view.
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) logs->Publish(events::LogLine{"info", "строка " + std::to_string(i)});
  });
  producer.join();
  auto* log = Part<QPlainTextEdit>("log");
  ASSERT_TRUE(Pump([&] { return log->document()->blockCount() == 50; }));
  EXPECT_TRUE(log->toPlainText().startsWith("строка 0\nстрока 1\n"));
  controller->Close();
}

TEST_F(WindowTest, FindBarSearchesTheTranscriptAndEscCloses) {
  window_ = MakeWindow();
  showAndActivate();
  for (const char* t : {"первое слово", "второе", "снова слово"}) {
    EXPECT_FALSE(window_->Send(ctx_, "ui://sess-1", chat::Message{t, {}, {}}));
  }
  ASSERT_TRUE(Pump([&] { return Shown(0).find("снова") != std::string::npos; }));
  keys(Frame(), Qt::CTRL | Qt::Key_F);
  auto* bar = Part("findBar");
  auto* text = Part<QLineEdit>("findText");
  ASSERT_TRUE(bar->isVisible());
  ASSERT_TRUE(Pump([&] { return text->hasFocus(); }));
  TypeText(text, "слово");
  QTest::keyClick(text, Qt::Key_Return);
  QTextCursor c = TranscriptOf(0)->textCursor();
  EXPECT_EQ(c.selectedText().toStdString(), "слово");
  // Every match is marked, not only the current one.
  ASSERT_EQ(TranscriptOf(0)->extraSelections().size(), 2);
  EXPECT_NE(TranscriptOf(0)->extraSelections()[0].cursor.selectionStart(),
            TranscriptOf(0)->extraSelections()[1].cursor.selectionStart());
  const int first = c.selectionStart();
  QTest::keyClick(text, Qt::Key_Return);
  EXPECT_GT(TranscriptOf(0)->textCursor().selectionStart(), first);
  QTest::keyClick(text, Qt::Key_Return);  // past the last: from the top again
  EXPECT_EQ(TranscriptOf(0)->textCursor().selectionStart(), first);
  QTest::keyClick(text, Qt::Key_Escape);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(TranscriptOf(0)->extraSelections().isEmpty()) << "the marks go with the bar";
}

TEST_F(WindowTest, LayoutFilterAndTaskTabsAreKeptForTheNextStart) {
  auto a = MakeTask("ui://sess-4", "Первая");
  const std::string id = FreshID();
  auto fraction = [](const char* name) {
    const auto sizes = Part<QSplitter>(name)->sizes();
    return sizes[0] / double(sizes[0] + sizes[1]);
  };
  double h = 0, v = 0;
  {
    window_ = MakeWindow({}, id);
    showAndActivate();
    EXPECT_NEAR(Part<QSplitter>("splitH")->sizes()[0] /
                    double(Part<QSplitter>("splitH")->sizes()[0] + Part<QSplitter>("splitH")->sizes()[1]),
                0.3, 0.02);  // nothing stored yet
    Frame()->setGeometry(40, 50, 900, 640);
    Part<QSplitter>("splitH")->setSizes({400, 500});
    Part<QSplitter>("splitV")->setSizes({200, 400});
    h = fraction("splitH");
    v = fraction("splitV");
    EXPECT_GT(h, 0.35);
    EXPECT_LT(v, 0.45);
    auto* list = Part<QListView>("tasks");
    ASSERT_TRUE(Pump([&] { return list->model()->rowCount() == 1; }));
    emit list->clicked(list->model()->index(0, 0));
    ASSERT_TRUE(Pump([&] { return Tabs()->count() == 2; }));
    Part<QPushButton>("logFilter")->click();
    auto* pop = Part<QFrame>("logLevels");
    ASSERT_NE(pop, nullptr);
    auto boxes = pop->findChildren<QCheckBox*>();
    ASSERT_EQ(boxes.size(), 4);
    boxes[3]->setChecked(true);  // debug
    EXPECT_EQ(Part<QPushButton>("logFilter")->text().toStdString(), "Уровни: все");
    pop->close();
    Part<QPushButton>("quit")->click();  // saves; no quit action set, so nothing else
    window_.reset();
  }
  window_ = MakeWindow({}, id);
  showAndActivate();
  EXPECT_EQ(Frame()->size(), QSize(900, 640));
  EXPECT_NEAR(fraction("splitH"), h, 0.02);
  EXPECT_NEAR(fraction("splitV"), v, 0.02);
  EXPECT_EQ(Part<QPushButton>("logFilter")->text().toStdString(), "Уровни: все");
  ASSERT_TRUE(Pump([&] { return Tabs()->count() == 2; }));
  EXPECT_EQ(TabCaption(0), "Новый чат");  // free chats start empty
  EXPECT_EQ(TabCaption(1), "Первая");
  EXPECT_EQ(Tabs()->currentIndex(), 0);
}

TEST_F(WindowTest, ClosingTheFrameMinimisesWithoutATray) {
  window_ = MakeWindow();
  showAndActivate();
  Frame()->close();
  EXPECT_TRUE(Frame()->isMinimized());
  EXPECT_TRUE(Frame()->isVisible());
}

TEST_F(WindowTest, ClosingTheFrameHidesWithATrayThatBringsItBack) {
  Options opts;
  opts.trayAvailable = [] { return true; };
  window_ = MakeWindow(opts);
  QMenu* menu = Frame()->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text().toStdString(), "Открыть");
  EXPECT_EQ(actions[1]->text().toStdString(), "Завершить");
  showAndActivate();
  Frame()->close();
  EXPECT_FALSE(Frame()->isVisible());
  actions[0]->trigger();
  EXPECT_TRUE(Frame()->isVisible());
  bool quit = false;
  window_->SetOnQuit([&] { quit = true; });
  actions[1]->trigger();
  EXPECT_TRUE(quit);
}

TEST_F(WindowTest, RunEndsWithItsContextAndWithClose) {
  window_ = MakeWindow();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  QTimer::singleShot(50, [&] { cancel(); });  // after the window is up
  bool shown = false;
  QTimer::singleShot(10, [&] { shown = Frame()->isVisible(); });
  EXPECT_FALSE(window_->Run(ctx));
  EXPECT_TRUE(shown);
  EXPECT_FALSE(Frame()->isVisible());  // gone as soon as the run ends
  QTimer::singleShot(50, [&] { EXPECT_FALSE(window_->Close()); });
  EXPECT_FALSE(window_->Run(base::Background()));
  EXPECT_FALSE(window_->Run(ctx));  // a context that has already ended returns at once
}

}  // namespace
}  // namespace corvantis::desktop
