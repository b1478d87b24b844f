#pragma once
// A window over a real store file, made on the test's thread with its own preferences id, and
// found again the way a user finds it: the top-level window "Corvantis" and its named parts.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextBrowser>

#include "desktop/window.h"
#include "storage/store_fixture.h"
#include "testutil/qt.h"
#include "ui/db_store.h"

namespace corvantis::desktop {

// Types text as key presses, any script (the test library maps only ASCII to keys).
inline void TypeText(QWidget* w, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
}

class WindowTest : public storetest::StoreTest {
 protected:
  void TearDown() override {
    window_.reset();
    storetest::StoreTest::TearDown();
  }

  // A preferences id no other test shares (unless asked for by name).
  static std::string FreshID() {
    static std::atomic<int> n{0};
    return "corvantis-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  std::shared_ptr<Window> MakeWindow(Options opts = {}, std::string appID = {}) {
    if (appID.empty()) appID = FreshID();
    if (!opts.trayAvailable) opts.trayAvailable = [] { return false; };
    auto w = New(appID, ui::NewDBStore(store_), std::move(opts));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    return w ? *w : nullptr;
  }

  storage::Task MakeTask(const std::string& chat, const std::string& title, const std::string& goal = "цель") {
    storage::Task t;
    t.ChatID = chat;
    t.Title = title;
    t.Goal = goal;
    EXPECT_TRUE(store_->CreateTask(ctx_, t).has_value());
    return t;
  }

  static bool Pump(const std::function<bool()>& pred) { return testutil::PumpUntil(pred); }

 public:
  // The window's frame: the one top-level widget named for it.
  static QWidget* Frame() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "corvantis") return w;
    }
    return nullptr;
  }
  template <class T = QWidget>
  static T* Part(const char* name) {
    QWidget* f = Frame();
    return f ? f->findChild<T*>(name) : nullptr;
  }
  static QTabWidget* Tabs() { return Part<QTabWidget>("chatTabs"); }
  static std::string TabCaption(int i) { return Tabs()->tabText(i).toStdString(); }
  static QTextBrowser* TranscriptOf(int i) { return Tabs()->widget(i)->findChild<QTextBrowser*>("transcript"); }
  static QPlainTextEdit* EntryOf(int i) { return Tabs()->widget(i)->findChild<QPlainTextEdit*>("entry"); }
  static std::string Shown(int i) { return TranscriptOf(i)->toPlainText().toStdString(); }
  static std::string LabelText(const char* name) { return Part<QLabel>(name)->text().toStdString(); }

 protected:

  std::shared_ptr<Window> window_;
};

}  // namespace corvantis::desktop
