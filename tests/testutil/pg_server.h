#pragma once
// A private PostgreSQL server for the tests of one binary: initdb into a fresh folder, the server
// listening only on a unix socket in that folder, run as an unprivileged user when we are root
// (PostgreSQL refuses root), and stopped when the binary ends (also when it is killed: the
// server gets the parent-death signal). Each test takes a fresh database of its own.
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testutil/skip.h"
#include "testutil/wait.h"

namespace corvantis::testutil {

class PgServer {
 public:
  // The binary's server, started on first use; null, with why set, when it cannot run here
  // (PostgreSQL not installed).
  static PgServer* Get(std::string* why) {
    static std::mutex mu;
    static std::unique_ptr<PgServer> server;
    static std::string failure;
    std::lock_guard lk(mu);
    if (!server && failure.empty()) {
      auto s = std::unique_ptr<PgServer>(new PgServer());
      failure = s->start();
      if (failure.empty()) server = std::move(s);
    }
    if (why) *why = failure;
    return server.get();
  }

  ~PgServer() {
    if (proc_) {
      ::kill(proc_->ProgramPid(), SIGINT);  // fast shutdown: no waiting for clients
      proc_->Wait();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The URL of database db on this server.
  std::string URL(const std::string& db) const { return "postgres://postgres@/" + db + "?host=" + dir_; }

  // A new empty database; its URL.
  std::string NewDatabase() {
    static std::atomic<int> n{0};
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    Exec("CREATE DATABASE " + name);
    return URL(name);
  }

  // Runs sql on the maintenance database; the error text, empty on success.
  std::string Exec(const std::string& sql, const std::string& db = "postgres") const {
    PGconn* c = PQconnectdb(URL(db).c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
      err = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      auto st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }

  // The first column of the first row of sql in database db ("<none>" without rows).
  std::string Query(const std::string& sql, const std::string& url) const {
    PGconn* c = PQconnectdb(url.c_str());
    std::string out = "<error>";
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        out = PQntuples(r) == 0 ? "<none>" : PQgetisnull(r, 0, 0) ? "<null>" : PQgetvalue(r, 0, 0);
      } else {
        out = std::string("<error> ") + PQresultErrorMessage(r);
      }
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }

  const std::string& Dir() const { return dir_; }

 private:
  PgServer() = default;

  static std::string binDir() {
    if (const char* d = std::getenv("CORVANTIS_PG_BIN")) return d;
    return "/usr/lib/postgresql/15/bin";
  }

  // The command line that runs program as the server's user.
  std::vector<std::string> as(const std::string& program, std::vector<std::string> args, bool dieWithUs) const {
    std::vector<std::string> out;
    if (::geteuid() == 0) {
      out = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"};
      if (dieWithUs) out.push_back("--pdeathsig=KILL");
      out.push_back("--");
    }
    out.push_back(program);
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  base::ProcessOptions command(const std::string& program, std::vector<std::string> args, bool dieWithUs) const {
    base::ProcessOptions s;
    auto argv = as(program, std::move(args), dieWithUs);
    if (::geteuid() == 0) {
      s.program = "setpriv";
      s.args = std::move(argv);
    } else {
      s.program = argv.front();
      s.args.assign(argv.begin() + 1, argv.end());
    }
    s.unsetEnv = {"PGDATA", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"};
    return s;
  }

  std::string start() {
    const std::string bin = binDir();
    if (!std::filesystem::exists(bin + "/initdb")) return "PostgreSQL is not installed (no " + bin + "/initdb)";
    // Short: the socket's path must fit in 107 bytes.
    std::string tmpl = "/tmp/corvantis-pg-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
    dir_ = tmpl;
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("nobody");
      if (!pw) return "no user nobody to run PostgreSQL as";
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (::chown(dir_.c_str(), uid_, gid_) != 0) return "chown of " + dir_ + " failed";
    }
    auto init = base::Run(base::Background(), command(bin + "/initdb",
                                                   {"-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "-E",
                                                    "UTF8", "--no-sync", "--no-instructions"},
                                                   false));
    if (!init) return "initdb: " + init.error().Message();
    if (init->exitCode != 0) return "initdb: " + init->output;
    auto p = base::Process::Start(command(bin + "/postgres",
                                       {"-D", dir_ + "/data", "-k", dir_, "-c", "listen_addresses=", "-c",
                                        "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                                        "-c", "max_connections=200"},
                                       true));
    if (!p) return "postgres: " + p.error().Message();
    proc_ = *p;
    const std::string ping = URL("postgres");
    if (!WaitUntil([&] { return PQping(ping.c_str()) == PQPING_OK || proc_->Exited(); }, std::chrono::seconds(60),
                   std::chrono::milliseconds(20)) ||
        proc_->Exited()) {
      return "postgres did not start: " + proc_->Output();
    }
    return {};
  }

  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::shared_ptr<base::Process> proc_;
};

}  // namespace corvantis::testutil

// The binary's server, or the test is skipped (failed in CI) when PostgreSQL cannot run here.
#define CORVANTIS_PG_SERVER_OR_SKIP(var)                       \
  std::string var##_why;                                       \
  auto* var = ::corvantis::testutil::PgServer::Get(&var##_why); \
  if (!var) {                                                   \
    CORVANTIS_SKIP_UNLESS_CI(var##_why);                        \
  }
