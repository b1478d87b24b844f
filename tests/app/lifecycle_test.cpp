// The application object's own start and end: the working tree's mode, and its end on the thread
// that lets it go even while a task run is calling back into it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/app.h"
#include "base/log.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

using namespace corvantis;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// App::New on a minimal configuration (no Telegram) under dir; the log output it installs is
// put back afterwards.
base::Result<std::shared_ptr<app::App>> NewApp(const fs::path& dir, const fs::path& worktree) {
  const fs::path cfg = dir / "config.yaml";
  std::ofstream(cfg) << "telegram:\n  enabled: false\n"
                     << "paths:\n  worktree: " << worktree.string() << "\n  db: " << (dir / "t.db").string() << "\n";
  auto old = base::GetLogOutput();
  auto a = app::App::New(cfg.string(), "test", true);
  base::SetLogOutput(old);
  return a;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AppNew, WorkingTreeKeepsAnExistingModeAndANewOneIs0755) {
  const mode_t oldMask = ::umask(022);
  struct Case {
    std::string name;
    mode_t existing;  // 0: not there yet
    mode_t want;
  };
  for (const Case& c : {Case{"private tree", 0700, 0700}, Case{"group tree", 0750, 0750}, Case{"new tree", 0, 0755}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp("app-worktree");
    const fs::path worktree = tmp.Path() / "a" / "worktree";
    if (c.existing) {
      fs::create_directories(worktree);
      ASSERT_EQ(::chmod(worktree.c_str(), c.existing), 0);
    }
    auto a = NewApp(tmp.Path(), worktree);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(ModeOf(worktree), c.want);
    EXPECT_TRUE(fs::exists(worktree / ".opencode" / "agents" / "dev.md"));
    (void)(*a)->Store()->Close();
  }
  ::umask(oldMask);
}

// A channel whose task notifications hang until their context ends (or a few seconds pass).
class HangingChannel : public chat::Channel, public std::enable_shared_from_this<HangingChannel> {
 public:
  base::Error Ask(const base::ContextPtr& ctx, const chat::Address& addr, const chat::Message& msg) override {
    return Send(ctx, addr, msg);
  }
  base::Error Send(const base::ContextPtr& ctx, const chat::Address&, const chat::Message& msg) override {
    {
      std::lock_guard lk(mu_);
      texts_.push_back(msg.Text);
    }
    if (!msg.Text.starts_with("Задача #")) return {};
    entered = true;
    ctx->Wait(3s);
    endedByStop = ctx->Done();
    return {};
  }
  base::Error Close() override { return {}; }
  base::Error Run(const base::ContextPtr&) override { return {}; }
  void OnMessage(chat::Handler h) override {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  void Deliver(const std::string& user, const std::string& text) {
    chat::Handler h;
    {
      std::lock_guard lk(mu_);
      h = handler_;
    }
    h(chat::Incoming{user, user, chat::Message{text, {}, {}}, shared_from_this()});
  }
  size_t Sent() const {
    std::lock_guard lk(mu_);
    return texts_.size();
  }

  std::atomic<bool> entered{false}, endedByStop{false};

 private:
  mutable std::mutex mu_;
  chat::Handler handler_;
  std::vector<std::string> texts_;
};

// The last reference to the application goes while a task run is inside its notifier: the
// application ends right there, on this thread, after ending the run, rather than later on
// the run thread (which would then have to join itself).
TEST(AppLifetime, EndsOnTheThreadThatLetsItGoEvenDuringACallback) {
  testutil::TempDir tmp("app-lifetime");
  auto made = NewApp(tmp.Path(), tmp.Path() / "worktree");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::shared_ptr<app::App> a = std::move(*made);
  auto ch = std::make_shared<HangingChannel>();
  ASSERT_FALSE(a->Router()->Attach(ch));
  ch->Deliver("owner", "/help");  // the owner's route is known from here on
  ASSERT_TRUE(testutil::WaitUntil([&] { return ch->Sent() >= 1; }));

  storage::Task t;
  t.ChatID = "owner";
  t.Title = "Задача";
  t.Repos = {"svc"};
  ASSERT_TRUE(a->Store()->CreateTask(base::Background(), t).has_value());
  for (const char* s : {model::StatusCollecting, model::StatusReady, model::StatusApproved}) {
    t.Status = s;
    ASSERT_FALSE(a->Store()->UpdateTask(base::Background(), t));
  }
  auto store = a->Store();
  a->Worker()->Start(base::Background());
  ASSERT_TRUE(testutil::WaitUntil([&] { return ch->entered.load(); }));  // "Задача #1: running" under way

  std::weak_ptr<app::App> weak = a;
  a.reset();
  EXPECT_TRUE(weak.expired()) << "the application outlived its last owner's release";
  EXPECT_TRUE(ch->endedByStop.load()) << "the run was not ended before the application went";
  auto stored = store->GetTask(base::Background(), t.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "running");
  (void)store->Close();
}

}  // namespace
