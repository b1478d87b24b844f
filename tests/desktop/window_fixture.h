#pragma once
// A window over a real store file, made on the test's thread with its own preferences id.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <QApplication>

#include "desktop/window.h"
#include "storage/store_fixture.h"
#include "testutil/qt.h"
#include "ui/db_store.h"

namespace corvantis::desktop {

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

  std::shared_ptr<Window> window_;
};

}  // namespace corvantis::desktop
