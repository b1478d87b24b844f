// A copy of the built program updating itself from a package registry on loopback: the owner's
// notice, "/status", a rejected and an accepted "/update" over the fake Bot API, the swap at the
// next start, and the updated program opening its window.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/fixture.h"
#include "fixtures/fake_registry/fake_registry.h"
#include "update/internal.h"
#include "update/program_folder.h"

namespace corvantis::e2e {
namespace {

constexpr char kRegistryToken[] = "e2e-registry-secret-Ty5";
constexpr char kOldID[] = "commit-e2e0001";
constexpr char kNewID[] = "commit-e2e0002";
const std::string kExe = "corvantis-linux-amd64";

class UpdateE2E : public ProgramTest {
 protected:
  void TearDown() override {
    StopRuns();
    reg.Stop();
    ProgramTest::TearDown();
  }

  // A run of the copy exe with the configuration cfg; it comes up without an agent script, and
  // with the window on Qt's offscreen platform when asked to.
  void start(const fs::path& exe, const fs::path& cfg, bool window = false) {
    Env env = {{"HOME", (tmp.Path() / "home").string()}};
    if (window) {
      for (auto& v : OffscreenWindowEnv()) env.push_back(std::move(v));
    }
    base::ProcessOptions launch = ProgramOptions(tmp.Path(), std::move(env));
    launch.program = exe.string();
    launch.args.back() = cfg.string();
    if (window) launch.args.erase(launch.args.begin());  // no -noui
    ASSERT_NO_FATAL_FAILURE(Start(launch));
  }

  // Sends text as the owner and waits until a reply equal to want arrives; all replies since.
  std::vector<std::string> ask(const std::string& text, const std::string& want) {
    const size_t before = Sent().size();
    tg.PushMessage(kOwnerChat, text);
    std::vector<std::string> got;
    WaitUntil(
        [&] {
          got = SentSince(before);
          return std::find(got.begin(), got.end(), want) != got.end();
        },
        30s);
    return got;
  }

  fixtures::FakeRegistry reg{{.token = kRegistryToken}};
};

TEST_F(UpdateE2E, NoticeStatusRejectedAndAcceptedUpdateThenSwapAtNextStart) {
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

  const fs::path cfg = tmp.Path() / "config.yaml";
  WriteFile(cfg, ConfigYAML(Config()) + "update:\n  enabled: true\n  base_url: " + reg.BaseURL() + "/\n  token: \"" +
                     kRegistryToken + "\"\n  check_interval: 1s\n");

  ASSERT_NO_FATAL_FAILURE(start(exe, cfg));
  EXPECT_NE(prog->Output().find(std::string("corvantis: запущен (version 0.3.0, build ") + kOldID + ")"),
            std::string::npos);

  // Notices reach the owner once the owner has written since the start.
  tg.PushMessage(kOwnerChat, "/help");
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& t : Sent())
          if (t.starts_with("⚡ **Corvantis**")) return true;
        return false;
      },
      30s))
      << prog->Output();
  const std::string notice = std::string("⚡ Доступна новая версия corvantis **") + kNewID + "** (у меня " + kOldID +
                             "). Выполни /update для применения.";
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto all = Sent();
        return std::find(all.begin(), all.end(), notice) != all.end();
      },
      30s))
      << prog->Output();

  const std::string status =
      std::string("corvantis **") + kOldID + "** — доступно обновление до **" + kNewID + "** (`/update`)";
  // Nothing was spent: the spending lines follow with zeros.
  const std::string statusReply = status + "\nРасход за сегодня: $0.00 · токены: 0 вход, 0 выход" +
                                  "\nЗа 7 дней: $0.00 · токены: 0 вход, 0 выход";
  auto got = ask("/status", statusReply);
  ASSERT_NE(std::find(got.begin(), got.end(), statusReply), got.end()) << prog->Output();

  // A build whose checksum does not match is refused and leaves nothing behind.
  const std::string rejected = "Обновление отклонено (контрольная сумма): U4 ErrChecksumMismatch: verify: got " +
                               update::sha256hex(newBytes) + " want " + update::sha256hex("not the build");
  got = ask("/update", rejected);
  ASSERT_NE(std::find(got.begin(), got.end(), rejected), got.end()) << prog->Output();
  EXPECT_NE(std::find(got.begin(), got.end(), std::string("Скачиваю **") + kNewID + "**…"), got.end());
  EXPECT_EQ(update::testing::UpdaterFiles(bin), std::vector<std::string>{});

  // The right checksum: a verified executable waits beside the program.
  reg.PutFile(kNewID, kExe + ".sha256", update::sha256hex(newBytes) + "\n");
  const std::string applied =
      "Обновление применено при следующем запуске: U2 ErrUnsupportedOS: linux instant restart не поддерживается; "
      "применится при рестарте";
  got = ask("/update", applied);
  ASSERT_NE(std::find(got.begin(), got.end(), applied), got.end()) << prog->Output();
  const std::string pendingName = std::string(".corvantis.") + kNewID + ".new";
  EXPECT_EQ(update::testing::UpdaterFiles(bin), std::vector<std::string>{pendingName});
  EXPECT_EQ(ReadFile(bin / pendingName), newBytes);
  struct stat st {};
  ASSERT_EQ(::stat((bin / pendingName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto code = prog->Stop(SIGTERM, 30s);
  ASSERT_TRUE(code.has_value()) << prog->Output();
  EXPECT_EQ(*code, 0) << prog->Output();
  const std::string firstRun = prog->Output();

  // A leftover of a cut download is cleared at start as well.
  WriteFile(bin / ".corvantis.commit-e2e0003.part-0011223344556677", "half a build");

  // The next normal start installs it and keeps the old build.
  ASSERT_NO_FATAL_FAILURE(start(exe, cfg));
  EXPECT_EQ(prog->Output().find("apply-pending-swap"), std::string::npos) << prog->Output();
  EXPECT_EQ(update::testing::UpdaterFiles(bin), std::vector<std::string>{".corvantis.old"});
  EXPECT_EQ(ReadFile(exe), newBytes);
  EXPECT_EQ(ReadFile(bin / ".corvantis.old"), oldBytes);
  code = prog->Stop(SIGTERM, 30s);
  ASSERT_TRUE(code.has_value()) << prog->Output();
  EXPECT_EQ(*code, 0) << prog->Output();
  const std::string secondRun = prog->Output();

  base::ProcessOptions version;
  version.program = exe.string();
  version.args = {"-version"};
  auto out = base::Run(base::Background(), version);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exitCode, 0);
  EXPECT_EQ(out->output, std::string("corvantis-go ") + kNewID + "\n");

#ifdef CORVANTIS_HAVE_UI
  // The updated program, alone in its folder, opens the window of its own build.
  ASSERT_NO_FATAL_FAILURE(start(exe, cfg, /*window=*/true));
  const auto mapped = MappedLike(prog->Pid(), {kWindowLibraryMapping, "libQt6Widgets"});
  EXPECT_EQ(mapped.size(), 2u) << testing::PrintToString(mapped);
  code = prog->Stop(SIGTERM, 30s);
  ASSERT_TRUE(code.has_value()) << prog->Output();
  EXPECT_EQ(*code, 0) << prog->Output();
  EXPECT_EQ(update::testing::UpdaterFiles(bin), std::vector<std::string>{".corvantis.old"});
#endif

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
  for (const auto& text : Sent()) EXPECT_EQ(text.find(kRegistryToken), std::string::npos);
}

}  // namespace
}  // namespace corvantis::e2e
