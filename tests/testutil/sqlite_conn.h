#pragma once
// A connection of the test's own to a store's SQLite file: the store serialises its own
// connection, and connections of one process share the file's locks safely.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace corvantis::testutil {

class SqliteConn {
 public:
  explicit SqliteConn(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~SqliteConn() { sqlite3_close(db_); }
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;
  operator sqlite3*() const { return db_; }  // NOLINT: used where a handle is expected

  // Runs sql; the error text, empty on success.
  std::string Exec(const std::string& sql) const {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    std::string err = rc == SQLITE_OK ? "" : (msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace corvantis::testutil
