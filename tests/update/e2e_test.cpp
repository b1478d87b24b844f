// A copy of the built program updating itself from a package registry on loopback: the owner's
// notice, "/status", a rejected and an accepted "/update" over the fake Bot API, and the swap at
// the next start.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "fixtures/fake_registry/fake_registry.h"
#include "update/updater.h"

namespace corvantis::e2e {
namespace {

constexpr char kRegistryToken[] = "e2e-registry-secret-Ty5";
constexpr char kOldID[] = "commit-e2e0001";
constexpr char kNewID[] = "commit-e2e0002";
const std::string kExe = "corvantis-linux-amd64";

std::vector<std::string> updaterFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".corvantis.")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BecomeSubreaper(); }
  void TearDown() override {
    if (prog) {
      prog->Stop(SIGKILL, 5s);
      WriteFile(tmp.Path() / "corvantis.log", prog->Output());
    }
    tg.Stop();
    reg.Stop();
    KillDescendants();
  }

  std::unique_ptr<Child> start(const fs::path& exe, const fs::path& cfg) {
    base::ProcessSpec procSpec;
    procSpec.program = exe.string();
    procSpec.args = {"-noui", "-config", cfg.string()};
    procSpec.dir = tmp.Path().string();
    for (const char* name : {"TG_TOKEN", "TG_CHAT_ID", "TG_API_URL", "OPENCODE_SERVE_URL", "OPENCODE_SERVE_PASSWORD",
                             "GIT_BASE_URL", "GIT_TOKEN", "CORVANTIS_DB", "UPDATE_BASE_URL", "UPDATE_TOKEN",
                             "UPDATE_OWNER", "UPDATE_PUBLIC_KEY"})
      procSpec.env.emplace_back(name, "");
    procSpec.env.emplace_back("HOME", (tmp.Path() / "home").string());
    return std::make_unique<Child>(procSpec);
  }

  // Sends text as the owner and waits until a reply equal to want arrives; all replies since.
  std::vector<std::string> ask(const std::string& text, const std::string& want) {
    size_t before = SentTexts(tg, kOwnerChat).size();
    tg.PushMessage(kOwnerChat, text);
    std::vector<std::string> got;
    WaitUntil(
        [&] {
          auto all = SentTexts(tg, kOwnerChat);
          got.assign(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
          return std::find(got.begin(), got.end(), want) != got.end();
        },
        30s);
    return got;
  }

  TempDir tmp;
  fixtures::FakeTelegram tg{{.token = kBotToken}};
  fixtures::FakeRegistry reg{{.token = kRegistryToken}};
  std::unique_ptr<Child> prog;
};

TEST_F(UpdateE2E, NoticeStatusRejectedAndAcceptedUpdateThenSwapAtNextStart) {
  ASSERT_FALSE(tmp.Path().empty());
  ASSERT_TRUE(tg.Start());
  ASSERT_TRUE(reg.Start());

  const fs::path bin = tmp.Path() / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "corvantis";
  fs::copy_file(CORVANTIS_UPDATE_OLD_BIN, exe);
  const std::string oldBytes = ReadFile(exe);
  const std::string newBytes = ReadFile(CORVANTIS_UPDATE_NEW_BIN);
  ASSERT_FALSE(oldBytes.empty());
  ASSERT_NE(oldBytes, newBytes);

  reg.AddVersion(1, kOldID);
  reg.PutFile(kOldID, kExe, oldBytes);
  reg.PutFile(kOldID, kExe + ".sha256", update::sha256hex(oldBytes));
  reg.AddVersion(2, kNewID);
  reg.PutFile(kNewID, kExe, newBytes);
  reg.PutFile(kNewID, kExe + ".sha256", update::sha256hex("not the build") + "\n");

  RunConfig rc;
  rc.telegramURL = tg.BaseURL();
  rc.opencodeBin = AgentServerBin();
  rc.worktree = tmp.Path() / "worktree";
  rc.db = tmp.Path() / "corvantis.db";
  const fs::path cfg = tmp.Path() / "config.yaml";
  WriteFile(cfg, ConfigYAML(rc) + "update:\n  enabled: true\n  base_url: " + reg.BaseURL() + "/\n  token: \"" +
                     kRegistryToken + "\"\n  check_interval: 1s\n");

  prog = start(exe, cfg);
  ASSERT_TRUE(prog->Started()) << prog->StartError();
  ASSERT_TRUE(prog->WaitOutput("app: worker started", 60s)) << prog->Output();
  EXPECT_NE(prog->Output().find(std::string("corvantis: запущен (version 0.3.0, build ") + kOldID + ")"),
            std::string::npos);

  // Notices reach the owner once the owner has written since the start.
  tg.PushMessage(kOwnerChat, "/help");
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& t : SentTexts(tg, kOwnerChat))
          if (t.starts_with("⚡ **Corvantis**")) return true;
        return false;
      },
      30s))
      << prog->Output();
  const std::string notice = std::string("⚡ Доступна новая версия corvantis **") + kNewID + "** (у меня " + kOldID +
                             "). Выполни /update для применения.";
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto all = SentTexts(tg, kOwnerChat);
        return std::find(all.begin(), all.end(), notice) != all.end();
      },
      30s))
      << prog->Output();

  const std::string status =
      std::string("corvantis **") + kOldID + "** — доступно обновление до **" + kNewID + "** (`/update`)";
  auto got = ask("/status", status);
  ASSERT_NE(std::find(got.begin(), got.end(), status), got.end()) << prog->Output();

  // A build whose checksum does not match is refused and leaves nothing behind.
  const std::string rejected = "Обновление отклонено (контрольная сумма): U4 ErrChecksumMismatch: verify: got " +
                               update::sha256hex(newBytes) + " want " + update::sha256hex("not the build");
  got = ask("/update", rejected);
  ASSERT_NE(std::find(got.begin(), got.end(), rejected), got.end()) << prog->Output();
  EXPECT_NE(std::find(got.begin(), got.end(), std::string("Скачиваю **") + kNewID + "**…"), got.end());
  EXPECT_EQ(updaterFiles(bin), std::vector<std::string>{});

  // The right checksum: a verified executable waits beside the program.
  reg.PutFile(kNewID, kExe + ".sha256", update::sha256hex(newBytes) + "\n");
  const std::string applied =
      "Обновление применено при следующем запуске: U2 ErrUnsupportedOS: linux instant restart не поддерживается; "
      "применится при рестарте";
  got = ask("/update", applied);
  ASSERT_NE(std::find(got.begin(), got.end(), applied), got.end()) << prog->Output();
  const std::string pendingName = std::string(".corvantis.") + kNewID + ".new";
  EXPECT_EQ(updaterFiles(bin), std::vector<std::string>{pendingName});
  EXPECT_EQ(ReadFile(bin / pendingName), newBytes);
  struct stat st {};
  ASSERT_EQ(::stat((bin / pendingName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto code = prog->Stop(SIGTERM, 30s);
  ASSERT_TRUE(code.has_value()) << prog->Output();
  EXPECT_EQ(*code, 0) << prog->Output();
  const std::string firstRun = prog->Output();
  WriteFile(tmp.Path() / "corvantis-1.log", firstRun);  // kept with CORVANTIS_E2E_KEEP
  prog.reset();

  // A leftover of a cut download is cleared at start as well.
  WriteFile(bin / ".corvantis.commit-e2e0003.part-0011223344556677", "half a build");

  // The next normal start installs it and keeps the old build.
  prog = start(exe, cfg);
  ASSERT_TRUE(prog->Started()) << prog->StartError();
  ASSERT_TRUE(prog->WaitOutput("app: worker started", 60s)) << prog->Output();
  EXPECT_EQ(prog->Output().find("apply-pending-swap"), std::string::npos) << prog->Output();
  EXPECT_EQ(updaterFiles(bin), std::vector<std::string>{".corvantis.old"});
  EXPECT_EQ(ReadFile(exe), newBytes);
  EXPECT_EQ(ReadFile(bin / ".corvantis.old"), oldBytes);
  code = prog->Stop(SIGTERM, 30s);
  ASSERT_TRUE(code.has_value()) << prog->Output();
  EXPECT_EQ(*code, 0) << prog->Output();
  const std::string secondRun = prog->Output();
  WriteFile(tmp.Path() / "corvantis-2.log", secondRun);
  prog.reset();

  base::ProcessSpec version;
  version.program = exe.string();
  version.args = {"-version"};
  auto out = base::Run(base::Background(), version);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exitCode, 0);
  EXPECT_EQ(out->output, std::string("corvantis-go ") + kNewID + "\n");

  // Every registry request carried the token, and only in its header.
  auto requests = reg.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.authorization, std::string("token ") + kRegistryToken) << r.method << " " << r.path;
    EXPECT_EQ(r.path.find(kRegistryToken), std::string::npos);
  }
  for (const std::string& log : {firstRun, secondRun}) {
    EXPECT_EQ(log.find(kRegistryToken), std::string::npos);
    EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});
  }
  for (const auto& text : SentTexts(tg, kOwnerChat)) EXPECT_EQ(text.find(kRegistryToken), std::string::npos);
}

}  // namespace
}  // namespace corvantis::e2e
