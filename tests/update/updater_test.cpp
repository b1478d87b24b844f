// The updater against a package registry on loopback, with real files in a temporary folder.
#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "fixtures/fake_registry/fake_registry.h"
#include "testutil/temp_dir.h"
#include "update/internal.h"
#include "update/program_folder.h"
#include "update/signing.h"
#include "testutil/files.h"

namespace corvantis::update {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeRegistry;

// Takes the updater through its stages: resolving the newest version, comparing it with the
// current one, downloading, verifying, and the swap at the next start. Download yields a part
// file, Verify turns it into a pending file, and applySwap installs a pending file only when the
// record holds its digest. The UpdaterTest cases share a registry, a set of options and the test
// program's own folder; changed options count only once the updater is made anew. The ApplySwap
// cases need no registry and work on plain files. Failures are mostly compared as whole texts, so
// rewording an error breaks tests here.
constexpr char kToken[] = "reg-secret-Hq42";
const std::string kExe = "corvantis-linux-amd64";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reg.Start());
    // The trailing slash is deliberate: the request paths compared below have single slashes, so
    // the updater has to trim the base URL before it appends to it.
    opts.BaseURL = reg.BaseURL() + "/";
    opts.Owner = "brindlow";
    opts.Package = "corvantis";
    opts.Token = kToken;
    opts.CurrentVersion = "commit-old0001";
    opts.Record = (state.Path() / "pending.sha256").string();
    // Stays last: the updater is built from opts, so the fields have to be filled in first.
    u.emplace(opts);
  }

  // A version with its executable and the executable's right checksum.
  void publish(int64_t id, const std::string& version, const std::string& bytes) {
    reg.AddVersion(id, version);
    reg.PutFile(version, kExe, bytes);
    // The digest ends in a line break here, so each accepted download also shows that Verify
    // ignores blanks around the checksum.
    reg.PutFile(version, kExe + ".sha256", sha256hex(bytes) + "\n");
  }

  base::ContextPtr ctx = base::Background();
  FakeRegistry reg{{.token = kToken}};
  // Clears the updater's files from the folder when made and again when destroyed. Members are
  // destroyed in reverse order, so u is gone before the last clearing.
  testing::ProgramFolder bin;
  testutil::TempDir state{"update-state"};  // the pending record
  UpdaterOptions opts;
  std::optional<Updater> u;  // made anew from opts after each change
};

TEST(UpdaterNames, FilesAndVersions) {
  EXPECT_EQ(Filename("windows", "amd64"), "corvantis-windows-amd64.exe");
  EXPECT_EQ(Filename(RunningOS(), RunningArch()), "corvantis-linux-amd64");
  // Digests are lower-case hex. That matters because Verify compares them as text, and a digest in
  // capitals is refused.
  EXPECT_EQ(sha256hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A version becomes part of a file name, so characters such as "/" turn into "_" while dots and
  // hyphens stay. "../../etc" gives ".._.._etc" between the prefix and ".new", which has no
  // separator left and so cannot point outside the folder. An empty version becomes "unknown".
  struct {
    std::string version, pending;
  } cases[] = {
      {"commit-abc1234", ".corvantis.commit-abc1234.new"},
      {"v1/2 beta", ".corvantis.v1_2_beta.new"},
      {"", ".corvantis.unknown.new"},
      {"../../etc", ".corvantis..._.._etc.new"},
      {"верс1", ".corvantis.____1.new"},  // one "_" per character, not per byte
  };
  for (const auto& c : cases) EXPECT_EQ(pendingName(c.version), c.pending) << c.version;
  EXPECT_TRUE(isPartName(".corvantis.commit-1.part-0123abcd"));
  EXPECT_FALSE(isPartName(".corvantis.commit-1.new"));
  // The ending decides: a version may itself contain ".part-", and taking its pending file for a
  // cut download would delete a verified update.
  EXPECT_FALSE(isPartName(".corvantis.x.part-1.new"));
  EXPECT_FALSE(isPartName("corvantis"));

  UpdaterOptions named;
  // Two trailing slashes, and both have to go: the expected URLs have a single slash before "api".
  named.BaseURL = "https://reg.example//";
  named.Owner = "brindlow";
  named.Package = "my pkg";
  EXPECT_EQ(versionsURL(named), "https://reg.example/api/v1/packages/brindlow/generic/my%20pkg");
  // Each name is escaped as one path segment: the space becomes %20 and the slash inside the
  // version %2F, so "commit-a/b" does not add a level to the path.
  EXPECT_EQ(fileURL(named, "commit-a/b", "corvantis-linux-amd64.sha256"),
            "https://reg.example/api/packages/brindlow/generic/my%20pkg/commit-a%2Fb/corvantis-linux-amd64.sha256");
}

TEST(UpdaterNames, ErrorTexts) {
  base::Error cause = base::Error::New("HTTP 404");
  auto err = NewError(ErrDownloadFailed, "GET http://x/f", cause);
  EXPECT_EQ(err.Message(), "U3 ErrDownloadFailed: GET http://x/f: HTTP 404");
  // The cause stays reachable behind the formatted text, so callers can test for it without
  // parsing messages.
  EXPECT_TRUE(base::Is(err, cause));
  // CodeOf finds the code through an outer wrapping, whose own text has no code.
  EXPECT_EQ(CodeOf(base::Err("wrapped: {}", err)), ErrDownloadFailed);
  EXPECT_EQ(NewError(ErrUnsupportedOS, "op").Message(), "U2 ErrUnsupportedOS: op");
  // Empty options are enough, as SwapAndRestart answers with this error on Linux whatever path it
  // is given.
  Updater u(UpdaterOptions{});
  EXPECT_EQ(u.SwapAndRestart("/x").Message(),
            "U2 ErrUnsupportedOS: linux instant restart не поддерживается; применится при рестарте");
  EXPECT_EQ(limitError(kMaxDownloadBytes).Message(), "download stopped at the size limit of 512 MiB");
}

TEST_F(UpdaterTest, ResolvesNewestCommitVersionThatCarriesTheExecutable) {
  // Registry order is not id order; the highest id is a release, the next commit lacks the file.
  publish(10, "commit-aaa0010", "build 10");
  publish(30, "release-1.2", "release build");
  publish(5, "commit-aaa0005", "build 5");
  // Listed without any file, so its existence check fails and the search has to go on to the next
  // lower id.
  reg.AddVersion(20, "commit-bbb0020");
  auto v = u->ResolveLatest(ctx);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "commit-aaa0010");

  std::vector<std::string> heads;
  for (const auto& r : reg.Requests())
    if (r.method == "HEAD") heads.push_back(r.path);
  const std::string base = "/api/packages/brindlow/generic/corvantis/";
  // Exactly two checks, in falling id order: 30 is no commit version and is not asked for, 20 has
  // no file, 10 has one and ends the search, so 5 is never reached.
  EXPECT_EQ(heads, (std::vector<std::string>{base + "commit-bbb0020/" + kExe, base + "commit-aaa0010/" + kExe}));
}

// With equal ids the first one listed wins, so ordering by id must be stable; otherwise the
// resolved version could change without any change in the registry.
TEST_F(UpdaterTest, EqualIdsKeepRegistryOrder) {
  publish(7, "commit-first", "a");
  publish(7, "commit-second", "b");
  auto v = u->ResolveLatest(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "commit-first");
}

TEST_F(UpdaterTest, HeadNotSupportedFallsBackToOneByteRange) {
  // The status doubles as the version's id. In the second round 501 outranks the 405 left from the
  // first, so the new version is tried first and the request count is the same in both rounds.
  for (int status : {405, 501}) {
    SCOPED_TRACE(status);
    reg.ClearRequests();
    reg.SetHeadStatus(status);
    publish(status, "commit-r" + std::to_string(status), "ranged build");
    auto v = u->ResolveLatest(ctx);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, "commit-r" + std::to_string(status));
    auto reqs = reg.Requests();
    // The list, the refused HEAD and the ranged GET. The log was cleared at the top of the round,
    // so the indexes below count from this round's list request.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].method, "HEAD");
    EXPECT_EQ(reqs[2].method, "GET");
    // Asking for the first byte alone proves the file exists without downloading the whole
    // executable.
    EXPECT_EQ(reqs[2].range, "bytes=0-0");
    EXPECT_EQ(reqs[2].status, 206);
  }
  // A ranged GET that finds nothing moves on.
  reg.SetHeadStatus(405);
  // Id 900 comes before 501 and 405 but has no file, so its ranged GET fails and the search falls
  // back to commit-r501.
  reg.AddVersion(900, "commit-missing");
  auto v = u->ResolveLatest(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "commit-r501");
}

// A check of the file that breaks off is a failed check, not "no version found".
TEST_F(UpdaterTest, AFailedExistenceCheckIsReported) {
  publish(3, "commit-ccc0003", "build 3");
  // HEAD has to be refused first: only then does the check use the ranged GET, which the next line
  // makes break off.
  reg.SetHeadStatus(405);
  reg.DropRangedGets(true);
  auto v = u->ResolveLatest(ctx);
  // The message may read *v because gtest evaluates it only when the assertion fails, which here
  // means that v holds a value.
  ASSERT_FALSE(v) << "resolved " << *v;
  EXPECT_EQ(CodeOf(v.error()), ErrCheckFailed) << v.error().Message();
  EXPECT_NE(v.error().Message().find("commit-ccc0003/" + kExe), std::string::npos) << v.error().Message();
}

// An update is offered only when the current version is known and differs from the newest. With an
// empty current version the newest is still reported, but as not available.
TEST_F(UpdaterTest, CheckComparesWithTheCurrentVersion) {
  publish(1, "commit-new0002", "new");
  struct {
    std::string current;
    bool available;
  } cases[] = {{"commit-old0001", true}, {"", false}, {"commit-new0002", false}};
  for (const auto& c : cases) {
    opts.CurrentVersion = c.current;
    u.emplace(opts);
    auto r = u->Check(ctx);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Version, "commit-new0002") << c.current;
    EXPECT_EQ(r.UpdateAvailable, c.available) << c.current;
  }
}

TEST_F(UpdaterTest, CheckFailures) {
  // Nothing usable.
  reg.AddVersion(3, "release-3");
  auto r = u->Check(ctx);
  EXPECT_EQ(r.Err.Message(), "U1 ErrCheckFailed: check: no applicable commit-* version found");
  EXPECT_FALSE(r.UpdateAvailable);
  EXPECT_EQ(r.Version, "");

  // A list that does not decode.
  reg.SetListBody("{\"not\": \"a list\"");
  // The code appears twice in the text below: the list step reports its own ErrCheckFailed and
  // Check wraps it in another. The match stops at ": " because the decoder's wording is not
  // pinned.
  r = u->Check(ctx);
  EXPECT_EQ(CodeOf(r.Err), ErrCheckFailed);
  EXPECT_TRUE(r.Err.Message().starts_with("U1 ErrCheckFailed: check: U1 ErrCheckFailed: list " + versionsURL(opts) +
                                          ": "))
      << r.Err.Message();

  // The registry refuses the token: the error names the status, never the token.
  opts.Token = "wrong-token-Zx";
  u.emplace(opts);
  r = u->Check(ctx);
  // The list body set above is still broken, yet the error names the status: a refused request is
  // reported as such and its body is not decoded as a list.
  EXPECT_EQ(r.Err.Message(), "U1 ErrCheckFailed: check: U3 ErrDownloadFailed: GET " + versionsURL(opts) + ": HTTP 401");
  EXPECT_EQ(r.Err.Message().find("wrong-token"), std::string::npos);

  // An ended context makes no request at all.
  reg.ClearRequests();
  // Cancelled before the call, so Check has to look at the context before it sends anything. The
  // wrong token and the broken list must not show up in the error.
  auto [c, cancel] = base::WithCancel(ctx);
  cancel();
  r = u->Check(c);
  EXPECT_EQ(r.Err.Message(), "U1 ErrCheckFailed: check: context canceled");
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled));
  EXPECT_TRUE(reg.Requests().empty());
}

TEST_F(UpdaterTest, TokenTravelsOnlyInTheAuthorizationHeader) {
  publish(1, "commit-new0002", "new build");
  // Refusing HEAD brings in the ranged GET as well, so its header is checked along with those of
  // the other requests.
  reg.SetHeadStatus(405);
  // An ASSERT inside the lambda returns from the lambda only; the test itself carries on with the
  // checks after the call.
  auto run = [&] {
    ASSERT_FALSE(u->Check(ctx).Err);
    auto part = u->Download(ctx, "commit-new0002");
    ASSERT_TRUE(part) << part.error().Message();
    ASSERT_TRUE(u->Verify(ctx, "commit-new0002", *part));
  };
  run();
  auto withToken = reg.Requests();
  ASSERT_GE(withToken.size(), 4u);
  for (const auto& r : withToken) {
    EXPECT_EQ(r.authorization, std::string("token ") + kToken) << r.method << " " << r.path;
    EXPECT_EQ(r.path.find(kToken), std::string::npos);
  }

  FakeRegistry open;
  ASSERT_TRUE(open.Start());
  open.AddVersion(1, "commit-new0002");
  open.PutFile("commit-new0002", kExe, "new build");
  open.PutFile("commit-new0002", kExe + ".sha256", sha256hex("new build"));
  opts.BaseURL = open.BaseURL();
  // Without a token the header has to be absent altogether, not sent with an empty value.
  opts.Token.clear();
  u.emplace(opts);
  // The pending file of the first run is still in the folder under the same name, so Verify has to
  // succeed with it in place.
  run();
  // This registry answers HEAD itself, as the refusal was set on reg only. That leaves four
  // requests: list, HEAD, executable and checksum.
  ASSERT_GE(open.Requests().size(), 4u);
  for (const auto& r : open.Requests()) EXPECT_FALSE(r.hasAuthorization) << r.method << " " << r.path;
}

// The space in the version shows both treatments at once: the registry is asked for the version as
// published, while the file names on disk carry "_" instead.
TEST_F(UpdaterTest, VerifiedDownloadBecomesThePendingFile) {
  const std::string bytes = "#!/bin/sh\necho new build\n";
  publish(1, "commit-new 0002", bytes);
  auto part = u->Download(ctx, "commit-new 0002");
  ASSERT_TRUE(part) << part.error().Message();
  // Until verified, the file never carries a name the next start would install.
  const std::string partName = fs::path(*part).filename().string();
  EXPECT_TRUE(partName.starts_with(".corvantis.commit-new_0002.part-")) << partName;
  EXPECT_FALSE(partName.ends_with(".new"));
  EXPECT_EQ(fs::path(*part).parent_path(), bin.Path());
  EXPECT_EQ(testutil::ReadFile(*part), bytes);

  auto pending = u->Verify(ctx, "commit-new 0002", *part);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(*pending, (bin.Path() / ".corvantis.commit-new_0002.new").string());
  // One file remains, so Verify leaves no part file beside the pending one.
  EXPECT_EQ(bin.Files(), std::vector<std::string>{".corvantis.commit-new_0002.new"});
  EXPECT_EQ(testutil::ReadFile(*pending), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(pending->c_str(), &st), 0);
  // The mask keeps the permission bits alone. The pending file must already be executable, since
  // the swap puts this very file in the program's place.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UpdaterTest, FailedVerificationLeavesNoFile) {
  const std::string bytes = "the build";
  const std::string digest = sha256hex(bytes);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The expected checksum is trimmed but otherwise compared as it stands: capitals are a mismatch,
  // and a blank file leaves nothing after "want ". A missing checksum file keeps its download
  // error, unlike a missing signature, which is reported as an invalid one.
  struct {
    std::string name;
    std::optional<std::string> sum;  // nullopt: no checksum file
    std::string want;
  } cases[] = {
      {"capitals", upper, "U4 ErrChecksumMismatch: verify: got " + digest + " want " + upper},
      {"blank", " \n\t", "U4 ErrChecksumMismatch: verify: got " + digest + " want "},
      {"other digest", sha256hex("other"), "U4 ErrChecksumMismatch: verify: got " + digest + " want " + sha256hex("other")},
      {"missing", std::nullopt, "U3 ErrDownloadFailed: GET " + fileURL(opts, "commit-v", kExe + ".sha256") + ": HTTP 404"},
  };
  reg.AddVersion(1, "commit-v");
  reg.PutFile("commit-v", kExe, bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sum) reg.PutFile("commit-v", kExe + ".sha256", *c.sum);
    else reg.RemoveFile("commit-v", kExe + ".sha256");
    // Downloaded anew for each case, because a failed Verify removes the part file it was given.
    auto part = u->Download(ctx, "commit-v");
    ASSERT_TRUE(part) << part.error().Message();
    auto pending = u->Verify(ctx, "commit-v", *part);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().Message(), c.want);
    EXPECT_EQ(bin.Files(), std::vector<std::string>{});
  }
}

TEST_F(UpdaterTest, FailedDownloadsLeaveNoFile) {
  reg.AddVersion(1, "commit-v");
  // Missing executable.
  auto part = u->Download(ctx, "commit-v");
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().Message(), "U3 ErrDownloadFailed: GET " + fileURL(opts, "commit-v", kExe) + ": HTTP 404");
  EXPECT_EQ(bin.Files(), std::vector<std::string>{});

  // The connection drops halfway through.
  reg.PutStream("commit-v", kExe, 1 << 20, 300 << 10);
  // The stream announces 1 MiB and breaks off after 300 KiB. The failure has to carry the
  // transport error as its cause, and what was already written has to be removed.
  part = u->Download(ctx, "commit-v");
  ASSERT_FALSE(part);
  EXPECT_TRUE(base::Is(part.error(), base::ErrHTTPTransport)) << part.error().Message();
  EXPECT_EQ(bin.Files(), std::vector<std::string>{});

  // Larger than the limit: stopped, and the cause names the limit.
  opts.MaxDownload = 1 << 20;
  u.emplace(opts);
  // One byte over the limit, 1,048,577 against 1,048,576, and sent in full, so the limit alone can
  // stop this download.
  reg.PutStream("commit-v", kExe, (1 << 20) + 1, (1 << 20) + 1);
  part = u->Download(ctx, "commit-v");
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().Message(), "U3 ErrDownloadFailed: GET " + fileURL(opts, "commit-v", kExe) +
                                        ": download stopped at the size limit of 1 MiB");
  EXPECT_EQ(bin.Files(), std::vector<std::string>{});

  // Exactly at the limit is fine.
  reg.PutStream("commit-v", kExe, 1 << 20, 1 << 20);
  part = u->Download(ctx, "commit-v");
  ASSERT_TRUE(part) << part.error().Message();
  // This part file is never verified and stays in the folder; the fixture's bin clears it when the
  // test ends.
  EXPECT_EQ(fs::file_size(*part), 1u << 20);
}

TEST_F(UpdaterTest, SignedBuilds) {
  testing::SigningKey key, other;
  const std::string bytes = "signed build";
  publish(1, "commit-s", bytes);
  // The checksum is right in each case, so the signature alone decides. Without a configured key
  // the signature file plays no part, even a wrong one. With a key, a missing signature, a bad one
  // or an unusable key all end in ErrSignatureInvalid.
  struct {
    std::string name;
    std::string publicKey;
    std::optional<std::string> sig;  // nullopt: no signature file
    std::string want;                // empty: accepted
  } cases[] = {
      {"good", key.PublicBase64(), key.Sign(bytes), ""},
      {"no key configured, no signature", "", std::nullopt, ""},
      {"no key configured, wrong signature", "", other.Sign(bytes), ""},
      {"wrong key", key.PublicBase64(), other.Sign(bytes),
       "U6 ErrSignatureInvalid: verify signature: signature does not match"},
      {"other bytes", key.PublicBase64(), key.Sign("tampered"),
       "U6 ErrSignatureInvalid: verify signature: signature does not match"},
      {"missing", key.PublicBase64(), std::nullopt,
       "U6 ErrSignatureInvalid: verify signature: U3 ErrDownloadFailed: GET " + fileURL(opts, "commit-s", kExe + ".sig") +
           ": HTTP 404"},
      {"short", key.PublicBase64(), key.Sign(bytes).substr(0, 63),
       "U6 ErrSignatureInvalid: verify signature: signature: 63 bytes, want 64"},
      {"malformed key", "not*base64", key.Sign(bytes), "U6 ErrSignatureInvalid: verify signature: public key: not base64"},
      {"short key", "AAAA", key.Sign(bytes), "U6 ErrSignatureInvalid: verify signature: public key: 3 bytes, want 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts.PublicKey = c.publicKey;
    u.emplace(opts);
    if (c.sig) reg.PutFile("commit-s", kExe + ".sig", *c.sig);
    else reg.RemoveFile("commit-s", kExe + ".sig");
    auto part = u->Download(ctx, "commit-s");
    ASSERT_TRUE(part) << part.error().Message();
    auto pending = u->Verify(ctx, "commit-s", *part);
    if (c.want.empty()) {
      ASSERT_TRUE(pending) << pending.error().Message();
      EXPECT_EQ(bin.Files(), std::vector<std::string>{".corvantis.commit-s.new"});
      // An accepted file would stay in the folder and make the next case's check of its contents
      // fail.
      fs::remove(*pending);
    } else {
      ASSERT_FALSE(pending);
      EXPECT_EQ(pending.error().Message(), c.want);
      EXPECT_EQ(CodeOf(pending.error()), ErrSignatureInvalid);
      EXPECT_EQ(bin.Files(), std::vector<std::string>{});
    }
  }
}

// The configured key is standard base64 with its padding, blanks around it allowed; "=" stands
// only at the end.
TEST(Signature, PublicKeyText) {
  testing::SigningKey key;
  const std::string data = "signed build";
  const std::string sig = key.Sign(data);
  const std::string b64 = key.PublicBase64();
  // 32 bytes are ten groups of three plus two bytes: 40 characters, then three more and one "=".
  // The cases rely on this, as cutting the text to 43 characters drops exactly the padding.
  ASSERT_EQ(b64.size(), 44u);
  ASSERT_EQ(b64.back(), '=');
  std::string inner = b64;
  inner[10] = '=';
  // Text that is not strict base64 is told apart from text that decodes to the wrong length:
  // "QQ==" is valid but gives one byte, and empty text gives none. Four extra "=" make 48
  // characters, still a multiple of four, so a test of the length alone would let them through.
  struct {
    std::string name, key, want;  // want empty: accepted
  } cases[] = {
      {"as written", b64, ""},
      {"blanks around", " \t" + b64 + "\n", ""},
      {"padding inside", inner, "public key: not base64"},
      {"padding missing", b64.substr(0, 43), "public key: not base64"},
      {"padding doubled", b64 + "====", "public key: not base64"},
      {"padding only", "====", "public key: not base64"},
      {"line break inside", b64.substr(0, 20) + "\n" + b64.substr(20), "public key: not base64"},
      {"empty", "", "public key: 0 bytes, want 32"},
      {"one byte", "QQ==", "public key: 1 bytes, want 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = VerifyEd25519(c.key, data, sig);
    if (c.want.empty()) EXPECT_FALSE(err) << err.Message();
    else EXPECT_EQ(err.Message(), c.want);
  }
}

// A program folder with the running build and, apart from it, the record of verified updates.
class ApplySwap : public ::testing::Test {
 protected:
  void SetUp() override { testutil::WriteFile(exe, "build 0"); }

  // Declared before record and exe, which take their paths from the two folders when they are
  // initialised. With the record kept apart, a listing of dir shows the program folder alone.
  testutil::TempDir dir{"swap"};
  testutil::TempDir state{"swap-state"};
  const std::string record = (state.Path() / "pending.sha256").string();
  const fs::path exe = dir.Path() / "corvantis";
};

TEST_F(ApplySwap, InstallsRecordedPendingFilesOnePerStartInNameOrder) {
  // Written in the reverse of name order, so a swap that followed creation order would install
  // build 2 first and fail the test.
  testutil::WriteFile(dir.Path() / ".corvantis.commit-2.new", "build 2");
  testutil::WriteFile(dir.Path() / ".corvantis.commit-1.new", "build 1");
  testutil::WriteFile(dir.Path() / "notes.new", "not ours");
  // The result is an error value, so ASSERT_FALSE means that the call succeeded; the same holds
  // for applySwap below.
  ASSERT_FALSE(recordPending(record, ".corvantis.commit-1.new", sha256hex("build 1")));
  ASSERT_FALSE(recordPending(record, ".corvantis.commit-2.new", sha256hex("build 2")));
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The record decides which files may be installed, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(applySwap(dir.String(), exe.string(), record));
  EXPECT_EQ(testutil::ReadFile(exe), "build 1");
  EXPECT_EQ(testutil::ReadFile(dir.Path() / ".corvantis.old"), "build 0");
  // One start installs one file: build 2 is still waiting, and "notes.new" stays because it lacks
  // the updater's prefix.
  EXPECT_EQ(testutil::EntryNames(dir.Path()), (std::vector<std::string>{".corvantis.commit-2.new", ".corvantis.old", "corvantis",
                                                         "notes.new"}));
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_FALSE(applySwap(dir.String(), exe.string(), record));
  EXPECT_EQ(testutil::ReadFile(exe), "build 2");
  // Only one earlier build is kept: build 1 takes the place of build 0 in ".corvantis.old".
  EXPECT_EQ(testutil::ReadFile(dir.Path() / ".corvantis.old"), "build 1");
  EXPECT_FALSE(fs::exists(record));  // every line used up

  // Nothing pending: nothing moves.
  ASSERT_FALSE(applySwap(dir.String(), exe.string(), record));
  EXPECT_EQ(testutil::ReadFile(exe), "build 2");
  // A folder that cannot be listed is nothing to do.
  EXPECT_FALSE(applySwap((dir.Path() / "absent").string(), exe.string(), record));
}

TEST_F(ApplySwap, PlantedOrChangedPendingFilesAreRemovedNotInstalled) {
  // Verified, then changed; never verified; a folder; and, with no record at all, anything.
  ASSERT_FALSE(recordPending(record, ".corvantis.commit-1.new", sha256hex("build 1")));
  testutil::WriteFile(dir.Path() / ".corvantis.commit-1.new", "evil 1");
  testutil::WriteFile(dir.Path() / ".corvantis.commit-2.new", "evil 2");
  fs::create_directory(dir.Path() / ".corvantis.commit-3.new");
  // The valid file comes last in name order, so the test also shows that refused files ahead of it
  // do not block the installation.
  ASSERT_FALSE(recordPending(record, ".corvantis.commit-4.new", sha256hex("build 4")));
  testutil::WriteFile(dir.Path() / ".corvantis.commit-4.new", "build 4");

  // An error here does not mean that nothing was installed: the three refused files are reported
  // while build 4 goes in during the same call.
  auto err = applySwap(dir.String(), exe.string(), record);
  EXPECT_EQ(CodeOf(err), ErrChecksumMismatch);
  EXPECT_NE(err.Message().find(".corvantis.commit-1.new, .corvantis.commit-2.new, .corvantis.commit-3.new"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(testutil::ReadFile(exe), "build 4");
  EXPECT_EQ(testutil::EntryNames(dir.Path()), (std::vector<std::string>{".corvantis.old", "corvantis"}));

  testutil::WriteFile(dir.Path() / ".corvantis.commit-5.new", "evil 5");
  // With an empty record path no digest can vouch for a file, so the pending file is removed and
  // the installed build stays.
  err = applySwap(dir.String(), exe.string(), "");
  EXPECT_EQ(CodeOf(err), ErrChecksumMismatch);
  EXPECT_EQ(testutil::ReadFile(exe), "build 4");
  EXPECT_EQ(testutil::EntryNames(dir.Path()), (std::vector<std::string>{".corvantis.old", "corvantis"}));
}

TEST_F(ApplySwap, FailedRenameLeavesTheRunningBuildInPlace) {
  // The rename fails (no executable at that path): nothing changes.
  testutil::WriteFile(dir.Path() / ".corvantis.commit-1.new", "build 1");
  ASSERT_FALSE(recordPending(record, ".corvantis.commit-1.new", sha256hex("build 1")));
  // The swap starts by moving the current executable aside. The path given does not exist, so that
  // first rename fails before the pending file is touched.
  auto err = applySwap(dir.String(), (dir.Path() / "gone").string(), record);
  EXPECT_EQ(CodeOf(err), ErrSwapFailed);
  EXPECT_TRUE(err.Message().starts_with("U5 ErrSwapFailed: rename current->.old: rename ")) << err.Message();
  // The pending file survives a failed swap, so a later start can try again.
  EXPECT_EQ(testutil::EntryNames(dir.Path()), (std::vector<std::string>{".corvantis.commit-1.new", "corvantis"}));
  EXPECT_EQ(testutil::ReadFile(exe), "build 0");
}

TEST_F(ApplySwap, StalePartFilesAreRemoved) {
  for (const char* n : {".corvantis.commit-1.part-00ff00ff00ff00ff", ".corvantis.commit-2.new", "corvantis", "x.part-1"})
    testutil::WriteFile(dir.Path() / n, n);
  // Only the first name has both the updater's prefix and a part ending. The pending file must
  // survive, and "x.part-1" does not belong to the updater.
  EXPECT_EQ(removeStaleParts(dir.String()), 1);
  EXPECT_EQ(testutil::EntryNames(dir.Path()), (std::vector<std::string>{".corvantis.commit-2.new", "corvantis", "x.part-1"}));
}

}  // namespace
}  // namespace corvantis::update

namespace corvantis::update {
namespace {

// The publisher's script writes exactly what the updater checks.
TEST(SignRelease, WritesChecksumAndSignatureTheUpdaterAccepts) {
  testutil::TempDir dir{"sign"};
  testing::SigningKey key;
  // The length is given because the bytes contain a null, where a plain C string would end. The
  // text has 19 bytes and the twentieth is the literal's closing null. The literal is split after
  // \x7f, as the "E" would otherwise be read as part of the hex escape.
  const std::string build = std::string("\x7f" "ELF build bytes\0\n\xff", 20);
  testutil::WriteFile(dir.Path() / "corvantis-linux-amd64", build);
  testutil::WriteFile(dir.Path() / "release.pem", key.PrivatePEM());

  base::ProcessOptions launch;
  launch.program = CORVANTIS_SOURCE_DIR "/scripts/sign-release";
  launch.args = {(dir.Path() / "corvantis-linux-amd64").string(), (dir.Path() / "release.pem").string()};
  auto out = base::Run(base::Background(), launch);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->exitCode, 0) << out->output;
  // The script prints the key as a ready configuration line, and it has to be the same base64 text
  // that the updater takes as its public key.
  EXPECT_NE(out->output.find("update.public_key: " + key.PublicBase64() + "\n"), std::string::npos) << out->output;

  EXPECT_EQ(testutil::ReadFile(dir.Path() / "corvantis-linux-amd64.sha256"), sha256hex(build) + "\n");
  const std::string sig = testutil::ReadFile(dir.Path() / "corvantis-linux-amd64.sig");
  EXPECT_FALSE(VerifyEd25519(key.PublicBase64(), build, sig));
  // One added byte has to make the check fail; without this, a check that accepted everything
  // would pass the line above.
  EXPECT_TRUE(VerifyEd25519(key.PublicBase64(), build + "x", sig));

  // Without a usable key nothing is written.
  fs::remove(dir.Path() / "corvantis-linux-amd64.sig");
  // The signature of the first run was removed just before, so a file found afterwards could only
  // come from this failed run.
  launch.args[1] = (dir.Path() / "absent.pem").string();
  out = base::Run(base::Background(), launch);
  // The script did start, so Run returns a value; its failure shows only in the exit code.
  ASSERT_TRUE(out);
  EXPECT_NE(out->exitCode, 0);
  EXPECT_FALSE(fs::exists(dir.Path() / "corvantis-linux-amd64.sig"));
}

}  // namespace
}  // namespace corvantis::update
