#pragma once
// Shared pieces of the worker tests: a temp directory with a real store and a real git host,
// a scripted agent runner whose dev runs edit and commit files, and recorders for
// notifications, events and log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/event_recorder.h"
#include "testutil/files.h"
#include "testutil/log_capture.h"
#include "testutil/scripted_runner.h"
#include "testutil/sqlite_conn.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"
#include "base/context.h"
#include "base/log.h"
#include "events/event.h"
#include "events/store.h"
#include "fixtures/git_http/git_http_server.h"
#include "storage/storage.h"
#include "worker/gitops.h"
#include "worker/postmortem.h"
#include "worker/task_run.h"
#include "worker/worker.h"

namespace corvantis::worker::testing {

namespace fs = std::filesystem;

inline const char* kToken = "tok-7f3a9c-secret";

// The shared wait, with the longer deadline runs over git need.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  return testutil::WaitUntil(cond, limit, std::chrono::milliseconds(5));
}

// prefix followed by n (spelled out this way to keep GCC 12's -Wrestrict false positive quiet).
inline std::string Name(const char* prefix, int n) { return std::string(prefix).append(std::to_string(n)); }

using testutil::ReadFile;
using testutil::WriteFile;

using LogCapture = testutil::LogCapture;

class RecordingNotifier : public Notifier {
 public:
  base::Error Notify(const base::ContextPtr&, int64_t taskID, const std::string& chatID,
                     const std::string& text) override {
    std::lock_guard lk(mu_);
    texts_.push_back(text);
    chats_.push_back(chatID);
    return fail_;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lk(mu_);
    return texts_;
  }
  std::vector<std::string> Chats() const {
    std::lock_guard lk(mu_);
    return chats_;
  }
  base::Error fail_;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_, chats_;
};

class RecordingPublisher : public testutil::EventRecorder {
 public:
  // "From→To" of every TaskStatusChanged of the task, in order.
  std::vector<std::string> StatusChanges(int64_t id) const {
    std::vector<std::string> out;
    for (const auto& s : Of<events::TaskStatusChanged>()) {
      if (s.ID == id) out.push_back(s.From + "→" + s.To);
    }
    return out;
  }
};

// Commits files into a checkout as an agent would.
inline std::string CommitFiles(const fs::path& repoDir, const std::map<std::string, std::string>& files,
                               const std::string& message) {
  for (const auto& [name, content] : files) WriteFile(repoDir / name, content);
  const std::vector<std::string> id = {"GIT_AUTHOR_NAME=Dev", "GIT_AUTHOR_EMAIL=dev@example.invalid",
                                       "GIT_COMMITTER_NAME=Dev", "GIT_COMMITTER_EMAIL=dev@example.invalid"};
  auto r = fixtures::RunCmd({"git", "add", "-A"}, repoDir.string(), id);
  if (r.exitCode != 0) return r.output;
  r = fixtures::RunCmd({"git", "commit", "-q", "-m", message}, repoDir.string(), id);
  return r.exitCode == 0 ? "" : r.output;
}

using ScriptedRunner = testutil::ScriptedRunner;
using testutil::Answer;

// A dev step that commits one file into each named repository under the worktree.
inline ScriptedRunner::Step DevCommits(std::string worktree, std::vector<std::string> repos, std::string file,
                                       std::string content, std::string session = "") {
  return [=](const base::ContextPtr&, const ScriptedRunner::Call&) -> base::Result<opencode::Result> {
    for (const auto& r : repos) {
      if (auto err = CommitFiles(fs::path(worktree) / r, {{file, content}}, "dev: " + file); !err.empty()) {
        return base::Fail(base::Error::New("commit failed: " + err));
      }
    }
    return opencode::Result{opencode::RunEnd::Answered, "сделано: " + file, session};
  };
}

inline std::string Verdict(bool passed, std::vector<std::string> comments = {}) {
  std::string c;
  for (size_t i = 0; i < comments.size(); ++i) c += (i ? ", \"" : "\"") + comments[i] + "\"";
  return std::string("{\"passed\": ") + (passed ? "true" : "false") +
         ", \"critical_issues\": [], \"solid_violations\": [], \"comments\": [" + c + "]}";
}

// Temp directory with a store, a git host holding repositories, and options wiring the
// worker's pieces to both.
class WorkerEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testutil::TempDir>("worker");
    root_ = tmp_->Path();
    auto st = storage::Open(base::Background(), (root_ / "db.sqlite").string());
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = *st;
    server_ = std::make_unique<fixtures::GitHttpServer>((root_ / "remote").string(), kToken);
    ASSERT_GT(server_->Start(), 0);
    runner_ = std::make_shared<ScriptedRunner>();
    notifier_ = std::make_shared<RecordingNotifier>();
    events_ = std::make_shared<RecordingPublisher>();
    logs_ = LogCapture::Install();
    opts_ = DefaultOptions();
  }

  void TearDown() override {
    worker_.reset();
    logs_->Restore();
    server_->Stop();
    (void)store_->Close();
    tmp_.reset();
  }

  // Options of a worker wired to the store, the git host, the runner and the recorders; tests
  // change them before building the piece they drive.
  Options DefaultOptions() {
    Options o;
    o.Store = events::NewStore(store_);
    o.Runner = runner_;
    o.Worktree = Worktree();
    o.GitBaseURL = server_->BaseURL();
    o.GitToken = kToken;
    o.Notify = notifier_;
    o.Events = events_;
    return o;
  }

  std::unique_ptr<Worker> MakeWorker() { return std::make_unique<Worker>(opts_); }
  // The worker built from opts_ at its first use.
  Worker& W() {
    if (!worker_) worker_ = MakeWorker();
    return *worker_;
  }
  GitOps Git() const { return GitOps(opts_); }
  PostMortem PostMortemOf() const { return PostMortem(Deps(opts_)); }
  // One task run as the worker's run thread makes it: the task is claimed first (it must be the
  // approved task changed last) under a lease long enough for any run of a test.
  base::Error RunTask(const storage::Task& task, const base::ContextPtr& ctx = base::Background()) {
    auto claim = store_->ClaimTask(base::Background(), "test@host:1:1", std::chrono::minutes(10));
    if (!claim) return claim.error();
    if (!*claim || (*claim)->Task.ID != task.ID) return base::Err("task {} was not the one claimed", task.ID);
    return TaskRun(opts_).runTask(ctx, std::move((*claim)->Task),
                                  std::make_shared<RunLease>((*claim)->Lease, base::CancelFunc()));
  }

  std::string Worktree() const { return (root_ / "worktree").string(); }

  void CreateRepo(const std::string& name) {
    ASSERT_EQ(server_->CreateRepo(name, {{"README.md", "# " + name + "\n"}}), "");
  }

  // A task stored as "approved" (through the real transitions).
  storage::Task ApprovedTask(std::vector<std::string> repos, std::string tag = "t1", std::string ac = "готово") {
    storage::Task t;
    t.ChatID = "chat-42";
    t.Title = "Задача";
    t.Goal = "сделать";
    t.Repos = std::move(repos);
    t.AC = std::move(ac);
    t.TaskTag = std::move(tag);
    auto id = store_->CreateTask(base::Background(), t);
    EXPECT_TRUE(id.has_value());
    for (const char* s : {model::StatusCollecting, model::StatusReady, model::StatusApproved}) {
      t.Status = s;
      EXPECT_FALSE(store_->UpdateTask(base::Background(), t));
    }
    return t;
  }

  // Runs sql on the store's file through a connection of the test's own; the error text, empty on
  // success.
  std::string Sql(const std::string& sql) const { return testutil::SqliteConn((root_ / "db.sqlite").string()).Exec(sql); }

  model::Status StoredStatus(int64_t id) {
    auto t = store_->GetTask(base::Background(), id);
    return t ? t->Status : "<missing>";
  }

  std::vector<storage::Trace> Traces(int64_t id) {
    auto t = store_->GetTraces(base::Background(), id);
    EXPECT_TRUE(t.has_value());
    return t ? *t : std::vector<storage::Trace>{};
  }

  // "agent:status" of every trace of the task, oldest first.
  std::vector<std::string> TraceSummary(int64_t id) {
    std::vector<std::string> out;
    for (const auto& t : Traces(id)) out.push_back(t.Agent + ":" + t.Status);
    return out;
  }

  std::unique_ptr<testutil::TempDir> tmp_;
  fs::path root_;
  std::shared_ptr<storage::Storage> store_;
  std::unique_ptr<fixtures::GitHttpServer> server_;
  std::shared_ptr<ScriptedRunner> runner_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<RecordingPublisher> events_;
  std::shared_ptr<LogCapture> logs_;
  Options opts_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace corvantis::worker::testing
