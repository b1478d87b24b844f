// "/status", "/update" and the periodic check, through the application's message path, against a
// package registry on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/messages.h"
#include "chat/fake_channel.h"
#include "fixtures/fake_registry/fake_registry.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"
#include "testutil/threads.h"
#include "testutil/wait.h"
#include "update/internal.h"
#include "update/program_folder.h"
#include "update/signing.h"
#include "testutil/files.h"

namespace corvantis::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chat::testing::FakeChannel;
using fixtures::FakeRegistry;

constexpr char kToken[] = "cmd-reg-secret-P8";
const std::string kExe = "corvantis-linux-amd64";
const std::string kOwner = "424242";
const std::string kUnsupported =
    "Обновление применено при следующем запуске: U2 ErrUnsupportedOS: linux instant restart не поддерживается; "
    "применится при рестарте";

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reg.Start());
    opts.BaseURL = reg.BaseURL();
    opts.Owner = "brindlow";
    opts.Package = "corvantis";
    opts.Token = kToken;
    opts.CurrentVersion = "commit-old0001";
    opts.Record = (state.Path() / "pending.sha256").string();
    renewUpdater();
    router = chat::NewRouter([this](chat::Incoming in) {
      messages->Handle(in);
      ++handled;
    });
    replies->Bind(router.get());
    ASSERT_FALSE(router->Attach(ch));
  }
  void TearDown() override {
    cancel();
    router.reset();
    updates.reset();  // joins the periodic check
    log->Restore();
  }

  void publish(int64_t id, const std::string& version, const std::string& bytes) {
    reg.AddVersion(id, version);
    reg.PutFile(version, kExe, bytes);
    reg.PutFile(version, kExe + ".sha256", sha256hex(bytes));
  }

  // The replies that one message from user produced.
  std::vector<std::string> say(const std::string& user, const std::string& text) {
    size_t before = ch->Deliveries().size();
    const int64_t processed = handled;
    ch->Deliver(user, user, text);
    EXPECT_TRUE(testutil::WaitUntil([&] { return handled > processed; }));
    std::vector<std::string> out;
    auto d = ch->Deliveries();
    for (size_t i = before; i < d.size(); ++i) out.push_back(d[i].msg.Text);
    return out;
  }
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (const auto& d : ch->Deliveries()) out.push_back(d.msg.Text);
    return out;
  }
  using Replies = std::vector<std::string>;

  std::shared_ptr<testutil::LogCapture> log = testutil::LogCapture::Install();
  FakeRegistry reg{{.token = kToken}};
  testing::ProgramFolder bin;
  testutil::TempDir state{"update-state"};  // the pending record
  // The updater made anew from opts, and the commands with it and the settings below.
  void renewUpdater() {
    updater = std::make_shared<Updater>(opts);
    renew();
  }
  void dropUpdater() {
    updater.reset();
    renew();
  }
  void renew() {
    updates = std::make_shared<app::UpdateCommands>(app::UpdateParts{updater, enabled, interval, owner}, replies);
    app::StatusParts sp;
    sp.Updater = updater;
    sp.UpdateEnabled = enabled;
    auto status = std::make_shared<app::StatusCommand>(sp, replies);
    messages = std::make_shared<app::Messages>(app::MessageParts{nullptr, replies, status, updates, nullptr, {}});
  }

  UpdaterOptions opts;
  bool enabled = true;                 // update.enabled
  std::chrono::nanoseconds interval{};  // update.check_interval
  std::string owner = kOwner;          // the Telegram owner chat
  std::shared_ptr<Updater> updater;
  std::atomic<int64_t> handled{0};  // messages whose handler call has returned
  std::shared_ptr<app::Replies> replies = std::make_shared<app::Replies>();
  std::shared_ptr<app::UpdateCommands> updates;
  std::shared_ptr<app::Messages> messages;
  std::shared_ptr<chat::Router> router;
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>();
  base::ContextPtr runCtx;
  base::CancelFunc cancel = [] {};
};

TEST_F(Commands, StatusReplies) {
  publish(2, "commit-new0002", "new build");
  EXPECT_EQ(say("u", "/status"), Replies{"corvantis **commit-old0001** — доступно обновление до **commit-new0002** (`/update`)"});
  opts.CurrentVersion = "commit-new0002";
  renewUpdater();
  EXPECT_EQ(say("u", "/status"), Replies{"corvantis **commit-new0002** — актуальная версия (latest commit-new0002)"});
  opts.CurrentVersion = "";
  renewUpdater();
  EXPECT_EQ(say("u", "/status"), Replies{"corvantis **dev** — актуальная версия (latest commit-new0002)"});

  opts.CurrentVersion = "commit-old0001";
  opts.Token = "wrong";
  renewUpdater();
  EXPECT_EQ(say("u", "/status"),
            Replies{"corvantis **commit-old0001** (проверка обновления: U1 ErrCheckFailed: check: U3 "
                    "ErrDownloadFailed: GET " + versionsURL(updater->Options()) + ": HTTP 401)"});

  // Switched off, or no updater at all: no request is made.
  reg.ClearRequests();
  enabled = false;
  renew();
  EXPECT_EQ(say("u", "/status"), Replies{"corvantis **commit-old0001** (авто-обновление выключено)"});
  enabled = true;
  renew();
  dropUpdater();
  EXPECT_EQ(say("u", "/status"), Replies{"corvantis **dev** (авто-обновление выключено)"});
  EXPECT_TRUE(reg.Requests().empty());
}

TEST_F(Commands, UpdateRefusals) {
  publish(2, "commit-new0002", "new build");
  enabled = false;
  renew();
  EXPECT_EQ(say("u", "/update"), Replies{"Авто-обновление выключено (update.enabled: false)."});
  enabled = true;
  renew();
  opts.BaseURL = "";
  renewUpdater();
  EXPECT_EQ(say("u", "/update"), Replies{"Обновление не настроено (нужен update.base_url в config)."});
  dropUpdater();
  EXPECT_EQ(say("u", "/update"), Replies{"Обновление не настроено (нужен update.base_url в config)."});
  opts.BaseURL = reg.BaseURL();
  renewUpdater();

  opts.CurrentVersion = "commit-new0002";
  renewUpdater();
  reg.ClearRequests();
  EXPECT_EQ(say("u", "/update"), Replies{"Уже актуальная версия (**commit-new0002**)."});
  for (const auto& r : reg.Requests())
    EXPECT_FALSE(r.method == "GET" && r.path.starts_with("/api/packages/")) << "downloaded " << r.path;
  opts.CurrentVersion = "commit-old0001";
  renewUpdater();

  reg.SetListBody("[]");
  EXPECT_EQ(say("u", "/update"), Replies{"Не удалось проверить обновление: U1 ErrCheckFailed: check: no applicable "
                                         "commit-* version found"});
  EXPECT_EQ(bin.Files(), std::vector<std::string>{});
}

TEST_F(Commands, UpdateDownloadAndVerification) {
  const std::string bytes = "#!/bin/sh\necho commit-new0002\n";
  publish(2, "commit-new0002", bytes);

  // The executable answers HEAD but its download fails.
  reg.PutStream("commit-new0002", kExe, 4096, 1000);
  auto r = say("u", "/update");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "Скачиваю **commit-new0002**…");
  EXPECT_TRUE(r[1].starts_with("Ошибка скачивания: http GET: ")) << r[1];
  EXPECT_EQ(bin.Files(), std::vector<std::string>{});

  // Wrong checksum: rejected, nothing left behind.
  reg.PutFile("commit-new0002", kExe, bytes);
  reg.PutFile("commit-new0002", kExe + ".sha256", sha256hex("other bytes"));
  r = say("u", "/update");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], "Обновление отклонено (контрольная сумма): U4 ErrChecksumMismatch: verify: got " + sha256hex(bytes) +
                      " want " + sha256hex("other bytes"));
  EXPECT_EQ(bin.Files(), std::vector<std::string>{});

  // Signed builds: a signature by another key is rejected as such.
  reg.PutFile("commit-new0002", kExe + ".sha256", sha256hex(bytes) + "\n");
  testing::SigningKey key, other;
  opts.PublicKey = key.PublicBase64();
  renewUpdater();
  reg.PutFile("commit-new0002", kExe + ".sig", other.Sign(bytes));
  r = say("u", "/update");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], "Обновление отклонено (подпись): U6 ErrSignatureInvalid: verify signature: signature does not match");
  EXPECT_EQ(bin.Files(), std::vector<std::string>{});

  // Right checksum and signature: the verified file waits for the next start.
  reg.PutFile("commit-new0002", kExe + ".sig", key.Sign(bytes));
  r = say("u", "/update");
  EXPECT_EQ(r, (Replies{"Скачиваю **commit-new0002**…", kUnsupported}));
  EXPECT_EQ(bin.Files(), std::vector<std::string>{".corvantis.commit-new0002.new"});
  std::ifstream in(bin.Path() / ".corvantis.commit-new0002.new", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

  for (const auto& s : sentTexts()) EXPECT_EQ(s.find(kToken), std::string::npos) << s;
  EXPECT_EQ(log->Text().find(kToken), std::string::npos);
}

TEST_F(Commands, AutoCheckOnce) {
  publish(2, "commit-new0002", "new build");
  say(kOwner, "/help");  // the owner's route: notices go where the owner last wrote
  size_t before = sentTexts().size();

  updates->CheckOnce(base::Background());
  auto sent = sentTexts();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back(),
            "⚡ Доступна новая версия corvantis **commit-new0002** (у меня commit-old0001). Выполни /update для "
            "применения.");

  owner = "";
  renew();
  updates->CheckOnce(base::Background());
  EXPECT_EQ(log->Count("update: доступна версия commit-new0002 (нет chat_id для уведомления)"), 1u);

  // Up to date: silent.
  opts.CurrentVersion = "commit-new0002";
  renewUpdater();
  updates->CheckOnce(base::Background());
  // Failing: only logged.
  opts.Token = "wrong";
  renewUpdater();
  updates->CheckOnce(base::Background());
  EXPECT_EQ(log->Count("update: auto-check: U1 ErrCheckFailed: check: U3 ErrDownloadFailed: GET " +
                       versionsURL(updater->Options()) + ": HTTP 401"),
            1u);
  EXPECT_EQ(sentTexts().size(), before + 1);
  EXPECT_EQ(log->Count("update: "), 2u);
}

TEST_F(Commands, PeriodicCheck) {
  publish(2, "commit-new0002", "new build");
  say(kOwner, "/help");
  auto notices = [&] {
    size_t n = 0;
    for (const auto& s : sentTexts()) n += s.starts_with("⚡ Доступна новая версия") ? 1 : 0;
    return n;
  };

  // Switched off: not a word, not a request, no thread.
  const auto before = testutil::ThreadIDs();
  enabled = false;
  renew();
  interval = 10ms;
  renew();
  updates->Start(base::Background());
  EXPECT_EQ(testutil::ThreadsSince(before), std::set<pid_t>{});
  // With base_url missing: one log line, nothing started.
  enabled = true;
  renew();
  opts.BaseURL = "";
  renewUpdater();
  updates->Start(base::Background());
  EXPECT_EQ(testutil::ThreadsSince(before), std::set<pid_t>{});
  opts.BaseURL = reg.BaseURL();
  renewUpdater();
  EXPECT_TRUE(reg.Requests().empty());
  EXPECT_EQ(log->Count("app: update"), 1u);
  EXPECT_EQ(log->Count("app: update авто-проверка выключена (не заполнен update.base_url)"), 1u);

  // Running: the first check at once, then one per period, until the run's context ends.
  auto [ctx, stop] = base::WithCancel(base::Background());
  cancel = stop;
  interval = 50ms;
  renew();
  const auto idle = testutil::ThreadIDs();
  updates->Start(ctx);
  // The loop's thread is the first one started since (its first check may start others).
  const auto started = testutil::ThreadsSince(idle);
  ASSERT_FALSE(started.empty());
  const std::set<pid_t> loop = {*started.begin()};
  ASSERT_TRUE(testutil::WaitUntil([&] { return notices() >= 3; }, 10s));
  stop();
  // The loop's thread ends by itself once the context ended: no check comes after.
  EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ThreadsEnded(loop); }, 10s));
}

TEST_F(Commands, PeriodicCheckWithoutIntervalRunsOnceAtStartThenDaily) {
  publish(2, "commit-new0002", "new build");
  say(kOwner, "/help");
  interval = 0ns;
  renew();
  auto [ctx, stop] = base::WithCancel(base::Background());
  cancel = stop;
  const auto idle = testutil::ThreadIDs();
  updates->Start(ctx);
  // The loop's thread is the first one started since (its first check may start others).
  const auto started = testutil::ThreadsSince(idle);
  ASSERT_FALSE(started.empty());
  const std::set<pid_t> loop = {*started.begin()};
  ASSERT_TRUE(testutil::WaitUntil([&] { return sentTexts().size() >= 2; }, 10s));
  // A loop without a period would check again at once; once it has ended it shows one check.
  stop();
  ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::ThreadsEnded(loop); }, 10s));
  EXPECT_EQ(sentTexts().size(), 2u);
}

}  // namespace
}  // namespace corvantis::update
