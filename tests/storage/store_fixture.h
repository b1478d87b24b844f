#pragma once
// A real store on a fresh file in its own temporary directory, plus raw SQL access for setting
// up rows the public operations cannot make and for checking what was really written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "testutil/log_capture.h"
#include "testutil/sqlite_conn.h"
#include "testutil/temp_dir.h"
#include "base/context.h"
#include "base/log.h"
#include "storage/storage.h"

namespace storetest {

namespace fs = std::filesystem;
using namespace corvantis;

using testutil::TempDir;

// Runs sql on a handle and fails the test on error.
inline void Exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
  sqlite3_free(msg);
}

// The first column of the first row as text ("<null>" for NULL, "<none>" without rows).
inline std::string Query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return "<error>";
  }
  std::string out = "<none>";
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = sqlite3_column_text(st, 0);
    out = p ? reinterpret_cast<const char*>(p) : "<null>";
  }
  sqlite3_finalize(st);
  return out;
}

using LogCapture = testutil::LogCapture;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = LogCapture::Install();  // keeps status lines off the test output; tests may read them
    path_ = (dir_.Path() / "tasks.db").string();
    auto s = storage::Open(ctx_, path_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
    raw_ = std::make_unique<testutil::SqliteConn>(path_);
  }
  void TearDown() override {
    raw_.reset();
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
    store_.reset();
    log_->Restore();
  }

  void Exec(const std::string& sql) { storetest::Exec(*raw_, sql); }
  std::string Query(const std::string& sql) { return storetest::Query(*raw_, sql); }
  std::string Query(sqlite3* db, const std::string& sql) { return storetest::Query(db, sql); }

  storage::Task NewTask(const std::string& chat, const std::string& title = "t") {
    storage::Task t;
    t.ChatID = chat;
    t.Title = title;
    auto id = store_->CreateTask(ctx_, t);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return t;
  }

  // Puts a row into a status without the transition check, to start a case anywhere in the table.
  void ForceStatus(int64_t id, const std::string& status) {
    Exec("UPDATE tasks SET status = '" + status + "' WHERE id = " + std::to_string(id));
  }

  base::ContextPtr ctx_ = base::Background();
  TempDir dir_{"store"};
  std::string path_;
  std::shared_ptr<storage::Storage> store_;
  std::unique_ptr<testutil::SqliteConn> raw_;  // the test's own connection to the file
  std::shared_ptr<LogCapture> log_;
};

}  // namespace storetest
