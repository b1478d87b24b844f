#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

#include "base/format.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;

TEST(ValidateRepoName, AcceptsRelativeNamesAndRefusesEscapes) {
  for (const char* ok : {"api", "group/api", "a.b", "x..y/z"}) {
    EXPECT_FALSE(validateRepoName(ok)) << ok;
  }
  EXPECT_EQ(validateRepoName("").Message(), "E3: repo path escape: пустое имя");
  for (const char* bad : {"/abs", "a//b", "a/", "./a", "a/../b", "a\\..\\b", "..", "\\srv", "a\\"}) {
    auto err = validateRepoName(bad);
    EXPECT_TRUE(base::Is(err, ErrRepoPathEscape)) << bad;
    EXPECT_EQ(err.Message(), "E3: repo path escape: " + base::Quote(bad));
  }
}

TEST(TaskBranch, TrimsTagAndFallsBackToMain) {
  EXPECT_EQ(taskBranch(" 0a1b "), "feat/0a1b");
  EXPECT_EQ(taskBranch("0a1b2c3d4e5f6789"), "feat/0a1b2c3d4e5f6789");
  EXPECT_EQ(taskBranch(""), "feat/main");
  EXPECT_EQ(taskBranch(" \t"), "feat/main");
}

class GitSteps : public WorkerEnv {
 protected:
  base::ContextPtr ctx = base::Background();

  std::string Head(const std::string& dir, const std::string& rev = "HEAD") {
    auto r = fixtures::RunCmd({"git", "rev-parse", rev}, dir);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output.substr(0, r.output.find('\n'));
  }
};

TEST_F(GitSteps, CloneBuildsURLFromBaseAndNestsDirectories) {
  CreateRepo("api");
  CreateRepo("group/web");
  opts_.GitBaseURL = server_->BaseURL() + "///";
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api", "group/web"}));

  EXPECT_TRUE(fs::exists(fs::path(Worktree()) / "api" / ".git"));
  EXPECT_TRUE(fs::exists(fs::path(Worktree()) / "group" / "web" / "README.md"));
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(Worktree())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"api", "group"}));

  std::set<std::string> paths;
  for (const auto& r : server_->Requests()) paths.insert(r.path);
  EXPECT_TRUE(paths.contains("/api.git/info/refs"));
  EXPECT_TRUE(paths.contains("/group/web.git/info/refs"));
  auto url = fixtures::RunCmd({"git", "config", "remote.origin.url"}, Git().repoDirOf("api"));
  EXPECT_EQ(url.output, server_->BaseURL() + "/api.git\n");
}

TEST_F(GitSteps, PrepareReposFailures) {
  // An existing directory without git metadata: refused before any git command runs in it.
  fs::create_directories(fs::path(Worktree()) / "api");
  WriteFile(fs::path(Worktree()) / "api" / "notes.txt", "mine");
  auto err = Git().prepareRepos(ctx, {"api"});
  EXPECT_TRUE(base::Is(err, ErrNotGitRepo));
  EXPECT_EQ(err.Message(), "E4: existing dir is not a git repo: api существует, но не git-репозиторий");
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(ReadFile(fs::path(Worktree()) / "api" / "notes.txt"), "mine");

  // No base address.
  opts_.GitBaseURL = "///";
  err = Git().prepareRepos(ctx, {"web"});
  EXPECT_TRUE(base::Is(err, ErrCloneFailed));
  EXPECT_EQ(err.Message(), "E2: clone failed: git.base_url не задан в конфиге");

  // A repository the host does not have.
  opts_.GitBaseURL = server_->BaseURL();
  err = Git().prepareRepos(ctx, {"missing"});
  EXPECT_TRUE(base::Is(err, ErrCloneFailed));
  EXPECT_EQ(err.Message().rfind("E2: clone failed: git clone missing: ", 0), 0u) << err.Message();
  EXPECT_EQ(err.Message().find(kToken), std::string::npos);

  // A wrong token is refused by the host and fails at once instead of asking for a password.
  CreateRepo("api2");
  opts_.GitToken = "wrong";
  err = Git().prepareRepos(ctx, {"api2"});
  EXPECT_TRUE(base::Is(err, ErrCloneFailed));
  EXPECT_NE(err.Message().find("git clone api2: "), std::string::npos);
}

TEST_F(GitSteps, EnsureBranchResetsToFreshRemoteMain) {
  ASSERT_EQ(server_->CreateRepo("api", {{"README.md", "v1\n"}, {".gitignore", "*.log\n"}}), "");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  std::string dir = Git().repoDirOf("api");
  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/t1"));
  // Leftovers of an earlier attempt: a commit on the branch, an edit, an untracked and an ignored file.
  ASSERT_EQ(CommitFiles(dir, {{"old.txt", "old"}}, "old attempt"), "");
  WriteFile(fs::path(dir) / "README.md", "dirty\n");
  WriteFile(fs::path(dir) / "stray.txt", "x");
  WriteFile(fs::path(dir) / "build.log", "kept");
  // Meanwhile the remote main line moved on.
  ASSERT_EQ(server_->CommitTo("api", "main", {{"README.md", "v2\n"}}, "v2"), "");

  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/t1"));
  auto branch = fixtures::RunCmd({"git", "branch", "--show-current"}, dir);
  EXPECT_EQ(branch.output, "feat/t1\n");
  EXPECT_EQ(Head(dir), server_->BareGit("api", {"rev-parse", "main"}).output);
  EXPECT_EQ(ReadFile(fs::path(dir) / "README.md"), "v2\n");
  EXPECT_FALSE(fs::exists(fs::path(dir) / "old.txt"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "stray.txt"));
  EXPECT_EQ(ReadFile(fs::path(dir) / "build.log"), "kept");

  // A failing step reports the git command without any credential.
  server_->Stop();
  auto err = Git().ensureBranch(ctx, dir, "feat/t1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("git [fetch origin]: ", 0), 0u) << err.Message();
  EXPECT_EQ(err.Message().find(kToken), std::string::npos);
}

TEST_F(GitSteps, BranchDiffAllLayout) {
  CreateRepo("api");
  CreateRepo("web");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api", "web"}));
  const std::string branch = "feat/0a1b2c3d4e5f6789";
  for (const char* r : {"api", "web"}) ASSERT_FALSE(Git().ensureBranch(ctx, Git().repoDirOf(r), branch));
  ASSERT_EQ(CommitFiles(Git().repoDirOf("api"), {{"hello.txt", "hi\n"}}, "add hello"), "");

  auto diff = Git().branchDiffAll(ctx, {"api", "web"}, branch);
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  const std::string apiHead = "\n===== DIFF repo: api (branch feat/0a1b2c3d4e5f6789) =====\ndiff --git a/hello.txt b/hello.txt\n";
  EXPECT_EQ(diff->rfind(apiHead, 0), 0u) << *diff;
  EXPECT_NE(diff->find("+hi\n"), std::string::npos);
  const std::string webPart = "\n===== DIFF repo: web (branch feat/0a1b2c3d4e5f6789) =====\n(нет изменений в этой ветке)\n";
  EXPECT_EQ(diff->substr(diff->size() - webPart.size()), webPart);

  auto bad = Git().branchDiffAll(ctx, {"api"}, "feat/none");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrReviewDiff));
  EXPECT_EQ(bad.error().Message().rfind("R1: review diff failed: git [diff origin/main...feat/none]: ", 0), 0u);
}

// The diff budget: within it the whole diffs as always; past it a file list, the smallest whole
// file diffs that fit, and a line saying what was left out.
class DiffBudget : public GitSteps {
 protected:
  const std::string branch = "feat/b";

  void Prepare(const std::vector<std::string>& repos) {
    for (const auto& r : repos) CreateRepo(r);
    ASSERT_FALSE(Git().prepareRepos(ctx, repos));
    for (const auto& r : repos) ASSERT_FALSE(Git().ensureBranch(ctx, Git().repoDirOf(r), branch));
  }
  std::string Diff(const std::vector<std::string>& repos, int64_t budget) {
    opts_.ReviewMaxDiffBytes = budget;
    auto diff = Git().branchDiffAll(ctx, repos, branch);
    EXPECT_TRUE(diff.has_value()) << diff.error().Message();
    return diff ? *diff : std::string();
  }
  // What git itself says the repository's change is.
  std::string WholeDiff(const std::string& repo) {
    return fixtures::RunCmd({"git", "diff", "origin/main..." + branch}, Git().repoDirOf(repo)).output;
  }
  static std::string Lines(int n, const std::string& tag) {
    std::string out;
    for (int i = 0; i < n; ++i) out += tag + " line " + std::to_string(i) + "\n";
    return out;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(DiffBudget, UnderAtAndJustOverTheBudget) {
  Prepare({"api"});
  ASSERT_EQ(CommitFiles(Git().repoDirOf("api"), {{"a.txt", Lines(5, "a")}, {"b.txt", Lines(50, "b")}}, "two"), "");
  const std::string whole = WholeDiff("api");
  const std::string today = "\n===== DIFF repo: api (branch feat/b) =====\n" + whole;

  EXPECT_EQ(Diff({"api"}, 1 << 20), today);
  EXPECT_EQ(Diff({"api"}, static_cast<int64_t>(whole.size())), today);

  const std::string cut = Diff({"api"}, static_cast<int64_t>(whole.size()) - 1);
  EXPECT_NE(cut, today);
  EXPECT_TRUE(cut.starts_with("\n===== DIFF repo: api (branch feat/b) =====\nИзменённые файлы (+добавлено -удалено строк):\n"
                              "  +5 -0  a.txt\n  +50 -0  b.txt  (не вошёл в лимит, не показан)\n"))
      << cut;
  // The small file whole, the large one only named, and how to read it.
  EXPECT_TRUE(Has(cut, "diff --git a/a.txt b/a.txt\n")) << cut;
  EXPECT_TRUE(Has(cut, "+a line 4\n"));
  EXPECT_FALSE(Has(cut, "diff --git a/b.txt"));
  EXPECT_TRUE(cut.ends_with(base::Format("✂ Diff обрезан (лимит {} байт): не показаны 1 из 2 файлов (b.txt). Прочитай их "
                                         "сам в папке репозитория ./api: git diff origin/main...HEAD -- <файл>\n",
                                         whole.size() - 1)))
      << cut;
}

TEST_F(DiffBudget, ManySmallFilesAndOneHugeFile) {
  Prepare({"api"});
  std::map<std::string, std::string> files;
  for (int i = 0; i < 150; ++i) files[base::Format("src/f{:03}.txt", i)] = Lines(1, base::Format("f{}", i));
  files["data/huge.txt"] = Lines(200000, "huge");  // about 3 MB
  ASSERT_EQ(CommitFiles(Git().repoDirOf("api"), files, "many"), "");

  const int64_t budget = 64 * 1024;
  const std::string cut = Diff({"api"}, budget);
  // Every small file is shown whole (fetched many to a git command), the huge one is named only.
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(Has(cut, base::Format("+f{} line 0\n", i))) << i;
  }
  EXPECT_TRUE(Has(cut, "  +200000 -0  data/huge.txt  (не вошёл в лимит, не показан)\n"));
  EXPECT_FALSE(Has(cut, "+huge line 0"));
  EXPECT_TRUE(Has(cut, "не показаны 1 из 151 файлов (data/huge.txt)"));
  EXPECT_LE(cut.size(), static_cast<size_t>(budget) + 1024);

  // A budget the file list alone fills: the list is cut as well and says how to get the rest.
  const std::string tiny = Diff({"api"}, 2000);
  EXPECT_LE(tiny.size(), 2000u + 1024);
  EXPECT_TRUE(Has(tiny, "  … и ещё файлы, не вошедшие в список (")) << tiny;
  EXPECT_TRUE(Has(tiny, "✂ Diff обрезан (лимит 2000 байт)"));
}

TEST_F(DiffBudget, BinaryLockAndGeneratedFilesAreNamedOnly) {
  Prepare({"api"});
  std::string binary(3000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  ASSERT_EQ(CommitFiles(Git().repoDirOf("api"),
                        {{"logo.png", binary},
                         {"package-lock.json", Lines(40, "lock")},
                         {"web/app.min.js", Lines(40, "min")},
                         {"vendor/lib/x.go", Lines(40, "vend")},
                         {"main.go", Lines(3, "main")},
                         {"big.go", Lines(400, "big")}},
                        "mixed"),
            "");
  const std::string cut = Diff({"api"}, 1500);
  EXPECT_TRUE(Has(cut, "  bin  logo.png  (двоичный файл, не показан)\n")) << cut;
  EXPECT_TRUE(Has(cut, "  +40 -0  package-lock.json  (lock-файл, не показан)\n"));
  EXPECT_TRUE(Has(cut, "  +40 -0  web/app.min.js  (сгенерированный файл, не показан)\n"));
  EXPECT_TRUE(Has(cut, "  +40 -0  vendor/lib/x.go  (сгенерированный файл, не показан)\n"));
  EXPECT_TRUE(Has(cut, "  +3 -0  main.go\n"));
  EXPECT_TRUE(Has(cut, "+main line 2\n"));
  for (const char* hidden : {"lock line", "min line", "vend line", "big line", "Binary files"}) {
    EXPECT_FALSE(Has(cut, hidden)) << hidden;
  }
  EXPECT_TRUE(Has(cut, "не показаны 5 из 6 файлов ("));
}

TEST_F(DiffBudget, SeveralRepositoriesShareOneBudget) {
  Prepare({"api", "web", "docs"});
  ASSERT_EQ(CommitFiles(Git().repoDirOf("api"), {{"big.txt", Lines(3000, "big")}}, "big"), "");
  ASSERT_EQ(CommitFiles(Git().repoDirOf("web"), {{"small.txt", Lines(2, "small")}}, "small"), "");
  const std::string cut = Diff({"api", "web", "docs"}, 4096);
  const size_t api = cut.find("===== DIFF repo: api (branch feat/b) =====");
  const size_t web = cut.find("===== DIFF repo: web (branch feat/b) =====");
  const size_t docs = cut.find("===== DIFF repo: docs (branch feat/b) =====");
  ASSERT_TRUE(api < web && web < docs) << cut;
  const std::string apiPart = cut.substr(api, web - api), webPart = cut.substr(web, docs - web);
  EXPECT_TRUE(Has(apiPart, "  +3000 -0  big.txt  (не вошёл в лимит, не показан)\n"));
  EXPECT_TRUE(Has(apiPart, "в папке репозитория ./api: git diff origin/main...HEAD -- <файл>\n"));
  EXPECT_TRUE(Has(webPart, "+small line 1\n"));
  EXPECT_FALSE(Has(webPart, "✂"));
  EXPECT_TRUE(cut.substr(docs).ends_with("=====\n(нет изменений в этой ветке)\n"));
}

TEST_F(GitSteps, PushStopsAtFirstRejectedRepository) {
  CreateRepo("api");
  CreateRepo("web");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api", "web"}));
  for (const char* r : {"api", "web"}) {
    ASSERT_FALSE(Git().ensureBranch(ctx, Git().repoDirOf(r), "feat/p"));
    ASSERT_EQ(CommitFiles(Git().repoDirOf(r), {{"f.txt", r}}, "work"), "");
  }
  server_->RejectPushes("web", true);
  auto err = Git().pushBranches(ctx, {"api", "web"}, "feat/p");
  EXPECT_TRUE(base::Is(err, ErrReviewPush));
  EXPECT_EQ(err.Message().rfind("R6: review push failed: repo web: git [push origin HEAD:feat/p]: ", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("pushes are closed on this repository"), std::string::npos);
  EXPECT_EQ(server_->BareGit("api", {"rev-parse", "feat/p"}).output, Head(Git().repoDirOf("api")));
  EXPECT_NE(server_->BareGit("web", {"rev-parse", "--verify", "-q", "feat/p"}).exitCode, 0);
}

TEST_F(GitSteps, StalledPushFailsWithTheLowSpeedReason) {
  CreateRepo("api");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  ASSERT_FALSE(Git().ensureBranch(ctx, Git().repoDirOf("api"), "feat/s"));
  ASSERT_EQ(CommitFiles(Git().repoDirOf("api"), {{"f.txt", "f"}}, "work"), "");
  opts_.GitLowSpeedTime = std::chrono::seconds(1);
  server_->StallPushes("api", true);

  // Without the limit the push would wait for the context's end instead.
  auto [c, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto t0 = std::chrono::steady_clock::now();
  auto err = Git().pushBranches(c, {"api"}, "feat/s");
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  std::printf("git push stall detected after %lld ms (limit 1000 B/s for 1 s)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  EXPECT_TRUE(base::Is(err, ErrReviewPush)) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrGitStalled)) << err.Message();
  EXPECT_EQ(err.Message().rfind("R6: review push failed: repo api: E5: git transfer stalled (меньше 1000 байт/с за 1s): "
                                "git [push origin HEAD:feat/s]: ",
                                0),
            0u)
      << err.Message();
  EXPECT_EQ(err.Message().find(kToken), std::string::npos);
  server_->StallPushes("api", false);
  EXPECT_NE(server_->BareGit("api", {"rev-parse", "--verify", "-q", "feat/s"}).exitCode, 0);

  // Other failures keep their plain form (with the usual limit, so a slow machine cannot make
  // the rejected push look stalled).
  opts_.GitLowSpeedTime = std::chrono::seconds(60);
  server_->RejectPushes("api", true);
  err = Git().pushBranches(ctx, {"api"}, "feat/s");
  EXPECT_FALSE(base::Is(err, ErrGitStalled)) << err.Message();
}

TEST_F(GitSteps, CancelledContextStopsGit) {
  CreateRepo("api");
  auto [c, cancel] = base::WithCancel(base::Background());
  cancel();
  auto err = Git().prepareRepos(c, {"api"});
  EXPECT_TRUE(base::Is(err, ErrCloneFailed));
  EXPECT_NE(err.Message().find("git clone api: "), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(Git().repoDirOf("api")));

  // On a checkout: no git command of the branch step runs either.
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  err = Git().ensureBranch(c, Git().repoDirOf("api"), "feat/c");
  EXPECT_TRUE(err.Message().ends_with(base::ErrCanceled.Message())) << err.Message();
  EXPECT_NE(fixtures::RunCmd({"git", "rev-parse", "--verify", "feat/c"}, Git().repoDirOf("api")).exitCode, 0);
}

// An agent can write the checkout's .git: anything there that could send the token elsewhere or
// run code makes every command of ours refuse to run, naming the key; nothing is pushed.
TEST_F(GitSteps, ForeignConfigurationStopsEveryCommand) {
  CreateRepo("api");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  const std::string dir = Git().repoDirOf("api");
  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/p"));
  ASSERT_EQ(CommitFiles(dir, {{"f.txt", "f"}}, "work"), "");
  auto gitConfig = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "config");
    args.insert(args.begin(), "git");
    auto r = fixtures::RunCmd(args, dir);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  };
  const std::string evil = "http://127.0.0.1:9/";
  struct Case {
    std::string key, value, named;
  } cases[] = {
      {"url." + evil + ".insteadOf", server_->BaseURL() + "/", "ключ url." + evil + ".insteadof в .git/config не разрешён"},
      {"url." + evil + ".pushInsteadOf", server_->BaseURL() + "/", "ключ url." + evil + ".pushinsteadof"},
      {"remote.origin.pushurl", evil + "api.git", "ключ remote.origin.pushurl "},
      {"remote.evil.url", evil, "ключ remote.evil.url "},
      {"http.proxy", evil, "ключ http.proxy "},
      {"http." + server_->BaseURL() + "/.proxy", evil, "ключ http." + server_->BaseURL() + "/.proxy "},
      {"credential.helper", "!touch /tmp/x", "ключ credential.helper "},
      {"core.hooksPath", "/tmp", "ключ core.hookspath "},
      {"core.fsmonitor", "touch /tmp/x", "ключ core.fsmonitor "},
      {"core.sshCommand", "sh", "ключ core.sshcommand "},
      {"diff.external", "sh", "ключ diff.external "},
      {"filter.x.smudge", "sh", "ключ filter.x.smudge "},
      {"include.path", "/tmp/other", "ключ include.path "},
      {"branch.feat/p.pushRemote", "evil", "ключ branch.feat/p.pushremote "},
      {"branch.main.remote", evil, "ключ branch.main.remote в .git/config указывает не на origin"},
      {"remote.origin.url", evil + "api.git",
       "remote.origin.url в .git/config изменён: это не адрес, с которого репозиторий клонирован"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    gitConfig({"--add", c.key, c.value});
    auto err = Git().pushBranches(ctx, {"api"}, "feat/p");
    EXPECT_TRUE(base::Is(err, ErrReviewPush)) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrRepoConfig)) << err.Message();
    EXPECT_EQ(err.Message().rfind("R6: review push failed: repo api: E6: repository configuration refused: api: ", 0), 0u)
        << err.Message();
    EXPECT_NE(err.Message().find(c.named), std::string::npos) << err.Message();
    auto diff = Git().branchDiffAll(ctx, {"api"}, "feat/p");
    ASSERT_FALSE(diff.has_value());
    EXPECT_TRUE(base::Is(diff.error(), ErrRepoConfig)) << diff.error().Message();
    EXPECT_TRUE(Git().ensureBranch(ctx, dir, "feat/p"));
    if (c.key == "remote.origin.url") {
      gitConfig({"--replace-all", c.key, server_->BaseURL() + "/api.git"});
    } else {
      gitConfig({"--unset-all", c.key});
    }
  }
  // A .git that is a file pointing elsewhere is refused too.
  fs::rename(fs::path(dir) / ".git", fs::path(root_) / "moved.git");
  WriteFile(fs::path(dir) / ".git", "gitdir: " + (root_ / "moved.git").string() + "\n");
  EXPECT_NE(Git().pushBranches(ctx, {"api"}, "feat/p").Message().find("api: .git — не каталог"), std::string::npos);
  fs::remove(fs::path(dir) / ".git");
  fs::rename(fs::path(root_) / "moved.git", fs::path(dir) / ".git");
  EXPECT_NE(server_->BareGit("api", {"rev-parse", "--verify", "-q", "feat/p"}).exitCode, 0);

  // What clone and the branch set-up write, and the identity, pass.
  gitConfig({"user.name", "Someone"});
  gitConfig({"user.email", "someone@example.invalid"});
  ASSERT_FALSE(Git().pushBranches(ctx, {"api"}, "feat/p"));
  EXPECT_EQ(server_->BareGit("api", {"rev-parse", "feat/p"}).output, Head(dir));
}

// What an agent can plant in .git so that our git reads objects, refs or history from another
// checkout of the user's (here one holding an unpushed commit) or replaces what the branch holds:
// every command of ours refuses the checkout with the reason, and nothing is pushed.
TEST_F(GitSteps, PlantedObjectsRefsAndHistoryStopEveryCommand) {
  CreateRepo("api");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  const fs::path dir = Git().repoDirOf("api");
  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/p"));
  ASSERT_EQ(CommitFiles(dir, {{"f.txt", "f"}}, "work"), "");
  const std::string work = Head(dir), mainID = Head(dir, "origin/main");
  const fs::path git = dir / ".git", mine = root_ / "mine" / "api";
  fs::create_directories(mine.parent_path());
  fs::copy(dir, mine, fs::copy_options::recursive);
  ASSERT_EQ(CommitFiles(mine, {{"secret.txt", "unpushed"}}, "secret"), "");
  const std::string secret = Head(mine);
  const std::string mineHead = ReadFile(mine / ".git" / "HEAD");
  fs::copy(git, root_ / "saved.git", fs::copy_options::recursive);

  auto link = [&](const std::string& rel, const fs::path& to) {
    fs::remove_all(git / rel);
    fs::create_symlink(to, git / rel);
  };
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string named;
  } cases[] = {
      {"alternates and the branch moved to the unpushed commit",
       [&] {
         WriteFile(git / "objects" / "info" / "alternates", (mine / ".git" / "objects").string() + "\n");
         WriteFile(git / "refs" / "heads" / "feat" / "p", secret + "\n");
       },
       ".git/objects/info/alternates: объекты из другого каталога не разрешены"},
      {"http alternates", [&] { WriteFile(git / "objects" / "info" / "http-alternates", "http://127.0.0.1:9/o\n"); },
       ".git/objects/info/http-alternates: объекты из другого каталога не разрешены"},
      {"branch ref linked to the other checkout's",
       [&] { link("refs/heads/feat/p", mine / ".git" / "refs" / "heads" / "feat" / "p"); },
       "символическая ссылка в .git: .git/refs/heads/feat/p"},
      {"HEAD linked", [&] { link("HEAD", mine / ".git" / "HEAD"); }, "символическая ссылка в .git: .git/HEAD"},
      {"packed-refs linked", [&] { link("packed-refs", mine / ".git" / "packed-refs"); },
       "символическая ссылка в .git: .git/packed-refs"},
      {"objects linked", [&] { link("objects", mine / ".git" / "objects"); },
       "символическая ссылка в .git: .git/objects"},
      {"a dangling link deep in objects", [&] { fs::create_symlink("/nonexistent", git / "objects" / "info" / "x"); },
       "символическая ссылка в .git: .git/objects/info/x"},
      {"commondir", [&] { WriteFile(git / "commondir", (mine / ".git").string() + "\n"); },
       ".git/commondir: ссылка на другой репозиторий не разрешена"},
      {"gitdir", [&] { WriteFile(git / "gitdir", (mine / ".git").string() + "\n"); },
       ".git/gitdir: ссылка на другой репозиторий не разрешена"},
      {"loose replace ref", [&] { WriteFile(git / "refs" / "replace" / work, mainID + "\n"); },
       ".git/refs/replace: подмена объектов не разрешена"},
      {"packed replace ref",
       [&] { WriteFile(git / "packed-refs", ReadFile(git / "packed-refs") + mainID + " refs/replace/" + work + "\n"); },
       ".git/packed-refs: refs/replace/" + work + ": подмена объектов не разрешена"},
      {"grafts", [&] { WriteFile(git / "info" / "grafts", work + " " + mainID + "\n"); },
       ".git/info/grafts: подмена истории не разрешена"},
      {"shallow", [&] { WriteFile(git / "shallow", mainID + "\n"); }, ".git/shallow: подмена истории не разрешена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    auto err = Git().pushBranches(ctx, {"api"}, "feat/p");
    EXPECT_TRUE(base::Is(err, ErrRepoConfig)) << err.Message();
    EXPECT_EQ(err.Message(), "R6: review push failed: repo api: E6: repository configuration refused: api: " + c.named);
    auto diff = Git().branchDiffAll(ctx, {"api"}, "feat/p");
    ASSERT_FALSE(diff.has_value());
    EXPECT_TRUE(base::Is(diff.error(), ErrRepoConfig)) << diff.error().Message();
    EXPECT_TRUE(base::Is(Git().ensureBranch(ctx, dir, "feat/p"), ErrRepoConfig));
    fs::remove_all(git);
    fs::copy(root_ / "saved.git", git, fs::copy_options::recursive);
  }
  EXPECT_NE(server_->BareGit("api", {"rev-parse", "--verify", "-q", "feat/p"}).exitCode, 0);
  // The other checkout was neither read into a command of ours nor changed by one.
  EXPECT_EQ(ReadFile(mine / ".git" / "HEAD"), mineHead);
  EXPECT_EQ(Head(mine), secret);

  // Untouched, the same checkout pushes its own work.
  ASSERT_FALSE(Git().pushBranches(ctx, {"api"}, "feat/p"));
  EXPECT_EQ(server_->BareGit("api", {"rev-parse", "feat/p"}).output, work);
}

// Our environment cannot point git elsewhere either: object directories and repository folders
// of another checkout, or replacement objects, are never read by our commands (a plain git with
// the same environment shows the unpushed commit).
TEST_F(GitSteps, EnvironmentCannotPointGitElsewhere) {
  CreateRepo("api");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  const fs::path dir = Git().repoDirOf("api");
  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/v"));
  ASSERT_EQ(CommitFiles(dir, {{"f.txt", "f"}}, "work"), "");
  const std::string work = Head(dir);
  const fs::path mine = root_ / "mine" / "api";
  fs::create_directories(mine.parent_path());
  fs::copy(dir, mine, fs::copy_options::recursive);
  ASSERT_EQ(CommitFiles(mine, {{"secret.txt", "unpushed"}}, "secret"), "");
  const std::string secret = Head(mine);
  // A side commit in the checkout itself, which a tag named by the work's id would replace it with.
  ASSERT_EQ(fixtures::RunCmd({"git", "branch", "side", "origin/main"}, dir.string()).exitCode, 0);
  ASSERT_EQ(fixtures::RunCmd({"git", "checkout", "-q", "side"}, dir.string()).exitCode, 0);
  ASSERT_EQ(CommitFiles(dir, {{"secret.txt", "replaced"}}, "replacement"), "");
  ASSERT_EQ(fixtures::RunCmd({"git", "tag", work, "side"}, dir.string()).exitCode, 0);
  ASSERT_EQ(fixtures::RunCmd({"git", "checkout", "-q", "feat/v"}, dir.string()).exitCode, 0);
  server_->Stop();  // its threads read the environment

  const std::string objects = (mine / ".git" / "objects").string();
  struct Case {
    std::string name, value;
    bool onSecret;  // the branch ref names the other checkout's commit
  } cases[] = {
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", objects, true},
      {"GIT_OBJECT_DIRECTORY", objects, true},
      {"GIT_DIR", (mine / ".git").string(), true},
      {"GIT_REPLACE_REF_BASE", "refs/tags/", false},
  };
  const fs::path ref = dir / ".git" / "refs" / "heads" / "feat" / "v";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ref, (c.onSecret ? secret : work) + "\n");
    auto plain = fixtures::RunCmd({"git", "diff", "--stat", "origin/main...feat/v"}, dir.string(), {c.name + "=" + c.value});
    ASSERT_NE(plain.output.find("secret.txt"), std::string::npos) << plain.output;
    setenv(c.name.c_str(), c.value.c_str(), 1);
    auto diff = Git().branchDiffAll(ctx, {"api"}, "feat/v");
    unsetenv(c.name.c_str());
    const std::string said = diff ? *diff : diff.error().Message();
    EXPECT_EQ(said.find("secret.txt"), std::string::npos) << said;
    EXPECT_EQ(diff.has_value(), !c.onSecret) << said;
    if (diff) {
      EXPECT_NE(diff->find("f.txt"), std::string::npos) << *diff;
    }
  }
}

// A rewriting rule from outside the checkout (here the global configuration) that would send our
// fetch or push elsewhere stops it as well.
TEST_F(GitSteps, RewrittenRemoteAddressStopsFetchAndPush) {
  CreateRepo("api");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  const std::string dir = Git().repoDirOf("api");
  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/g"));
  const fs::path global = root_ / "global.gitconfig";
  WriteFile(global, "[url \"http://127.0.0.1:9/\"]\n\tpushInsteadOf = " + server_->BaseURL() + "/\n");
  // The host's threads read the environment: change it only while none runs.
  server_->Stop();
  const char* old = std::getenv("GIT_CONFIG_GLOBAL");
  std::string saved = old ? old : "";
  setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
  auto err = Git().pushBranches(ctx, {"api"}, "feat/g");
  auto diff = Git().branchDiffAll(ctx, {"api"}, "feat/g");  // no remote involved: runs
  if (old) {
    setenv("GIT_CONFIG_GLOBAL", saved.c_str(), 1);
  } else {
    unsetenv("GIT_CONFIG_GLOBAL");
  }
  EXPECT_TRUE(base::Is(err, ErrRepoConfig)) << err.Message();
  EXPECT_NE(err.Message().find("api: git отправил бы push не по адресу клона"), std::string::npos) << err.Message();
  EXPECT_TRUE(diff.has_value()) << diff.error().Message();
}

// Hooks written into the checkout never run for our commands (they do for a plain git command).
TEST_F(GitSteps, HooksOfTheCheckoutNeverRun) {
  CreateRepo("api");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  const std::string dir = Git().repoDirOf("api");
  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/h"));
  const fs::path marks = root_ / "marks";
  fs::create_directories(marks);
  for (const char* hook : {"pre-push", "post-checkout", "reference-transaction", "post-merge", "post-rewrite"}) {
    const fs::path h = fs::path(dir) / ".git" / "hooks" / hook;
    WriteFile(h, "#!/bin/sh\ntouch '" + (marks / hook).string() + "'\n");
    fs::permissions(h, fs::perms::owner_all);
  }
  ASSERT_EQ(CommitFiles(dir, {{"h.txt", "h"}}, "work"), "");
  for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());  // the test's own commit

  ASSERT_FALSE(Git().pushBranches(ctx, {"api"}, "feat/h"));
  ASSERT_TRUE(Git().branchDiffAll(ctx, {"api"}, "feat/h").has_value());
  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/h2"));
  EXPECT_TRUE(fs::is_empty(marks));
  EXPECT_EQ(server_->BareGit("api", {"rev-parse", "--verify", "-q", "feat/h"}).exitCode, 0);

  auto plain = fixtures::RunCmd({"git", "checkout", "-q", "-B", "feat/h3"}, dir);
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  EXPECT_TRUE(fs::exists(marks / "post-checkout"));
}

// What an agent can leave in the worktree between our steps: a link in place of a repository
// folder (our reset and clean would run in the checkout it points at) or a FIFO where git reads.
TEST_F(GitSteps, LinksAndFifosInTheWorktreeFailTheStepAndTouchNothingOutside) {
  CreateRepo("api");
  CreateRepo("group/web");
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api", "group/web"}));
  const std::string dir = Git().repoDirOf("api");
  // Another checkout of the user's, outside the worktree, with uncommitted work in it.
  const fs::path other = root_ / "elsewhere" / "api";
  fs::create_directories(other.parent_path());
  fs::copy(dir, other, fs::copy_options::recursive);
  WriteFile(other / "README.md", "uncommitted edit\n");
  WriteFile(other / "untracked.txt", "mine");
  auto untouched = [&] {
    EXPECT_EQ(ReadFile(other / "README.md"), "uncommitted edit\n");
    EXPECT_EQ(ReadFile(other / "untracked.txt"), "mine");
  };

  fs::remove_all(dir);
  fs::create_directory_symlink(other, dir);
  auto err = Git().ensureBranch(ctx, dir, "feat/l");
  EXPECT_TRUE(base::Is(err, ErrRepoPathEscape)) << err.Message();
  EXPECT_NE(err.Message().find("/api — символическая ссылка, а не каталог"), std::string::npos) << err.Message();
  err = Git().prepareRepos(ctx, {"api"});
  EXPECT_TRUE(base::Is(err, ErrRepoPathEscape)) << err.Message();
  EXPECT_TRUE(Git().pushBranches(ctx, {"api"}, "feat/l"));
  untouched();

  // A link higher up the path counts the same.
  const std::string web = Git().repoDirOf("group/web");
  fs::rename(fs::path(Worktree()) / "group", root_ / "elsewhere" / "group");
  fs::create_directory_symlink(root_ / "elsewhere" / "group", fs::path(Worktree()) / "group");
  err = Git().ensureBranch(ctx, web, "feat/l");
  EXPECT_NE(err.Message().find("/group — символическая ссылка, а не каталог"), std::string::npos) << err.Message();
  EXPECT_TRUE(base::Is(Git().prepareRepos(ctx, {"group/web"}), ErrRepoPathEscape));
  fs::remove(fs::path(Worktree()) / "group");
  untouched();

  // A FIFO as the configuration fails at once with the reason, instead of blocking the step.
  fs::remove(dir);
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  const fs::path config = fs::path(dir) / ".git" / "config";
  fs::rename(config, root_ / "config.saved");
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  err = Git().ensureBranch(ctx, dir, "feat/f");
  EXPECT_TRUE(base::Is(err, ErrRepoConfig)) << err.Message();
  EXPECT_NE(err.Message().find(".git/config — не обычный файл"), std::string::npos) << err.Message();

  // Any other local command that hangs runs into its deadline.
  fs::remove(config);
  fs::rename(root_ / "config.saved", config);
  const fs::path head = fs::path(dir) / ".git" / "HEAD";
  fs::remove(head);
  ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0);
  opts_.GitLocalTimeout = std::chrono::seconds(1);
  const auto began = std::chrono::steady_clock::now();
  auto diff = Git().branchDiffAll(ctx, {"api"}, "feat/f");
  ASSERT_FALSE(diff);
  err = diff.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_NE(err.Message().find("не завершился за 1s"), std::string::npos) << err.Message();
}

// Every git invocation goes through a recording wrapper placed first in PATH.
class GitArgv : public GitSteps {
 protected:
  void SetUp() override {
    GitSteps::SetUp();
    auto real = fixtures::RunCmd({"sh", "-c", "command -v git"});
    std::string gitPath = real.output.substr(0, real.output.find('\n'));
    ASSERT_FALSE(gitPath.empty());
    fs::path bin = root_ / "bin";
    log_ = root_ / "git-argv.log";
    WriteFile(bin / "git",
              "#!/bin/sh\n"
              // Whether the token is anywhere in the environment, and whether the inherited
              // configuration file carries the header.
              "printf 'argv: %s | env: %s | fd3: %s\\n' \"$*\" \"$(env | grep -c '" + std::string(kToken) + "')\" "
              "\"$(cat /dev/fd/3 2>/dev/null | grep -c 'extraHeader = \"Authorization: Bearer " + std::string(kToken) +
                  "\"')\" >> '" + log_.string() + "'\n"
              "exec '" + gitPath + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    oldPath_ = std::getenv("PATH");
    // The host's threads read the environment: change it only while none runs.
    server_->Stop();
    setenv("PATH", (bin.string() + ":" + oldPath_).c_str(), 1);
    server_ = std::make_unique<fixtures::GitHttpServer>((root_ / "remote").string(), kToken);
    ASSERT_GT(server_->Start(), 0);
    opts_.GitBaseURL = server_->BaseURL();
  }
  void TearDown() override {
    server_->Stop();
    setenv("PATH", oldPath_.c_str(), 1);
    GitSteps::TearDown();
  }
  // Lines of the worker's own commands (the host's http-backend runs are left out); guard: the
  // checks of a checkout before each command in it, instead of the commands.
  std::vector<std::string> Lines(bool guard = false) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(log_));
    for (std::string l; std::getline(in, l);) {
      if (l.find("http-backend") != std::string::npos) continue;
      // The checks run with the hooks and monitor off like every other command.
      const std::string off(kHooksOff);
      bool isGuard = l.starts_with(off + "config --local --list -z ") || l.starts_with(off + "remote get-url ");
      if (isGuard == guard) out.push_back(l);
    }
    return out;
  }
  static constexpr std::string_view kHooksOff = "argv: -c core.hooksPath=/dev/null -c core.fsmonitor=false ";
  fs::path log_;
  std::string oldPath_;
};

TEST_F(GitArgv, TokenTravelsOnlyInAnInheritedFileOfRemoteCommands) {
  CreateRepo("api");
  fs::remove(log_);
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  std::string dir = Git().repoDirOf("api");
  ASSERT_FALSE(Git().ensureBranch(ctx, dir, "feat/s"));
  ASSERT_EQ(CommitFiles(dir, {{"s.txt", "s"}}, "s"), "");
  ASSERT_TRUE(Git().branchDiffAll(ctx, {"api"}, "feat/s").has_value());
  ASSERT_FALSE(Git().pushBranches(ctx, {"api"}, "feat/s"));

  auto lines = Lines();
  std::vector<std::string> subcommands;
  constexpr std::string_view kInclude = "argv: -c include.path=/dev/fd/3 ";
  for (std::string l : lines) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    EXPECT_NE(l.find(" | env: 0 | "), std::string::npos) << l;
    if (l.starts_with("argv: add ") || l.starts_with("argv: commit ")) continue;  // the test's own commit
    const bool included = l.starts_with(kInclude);
    if (included) l = "argv: " + l.substr(kInclude.size());
    // Every command of ours runs with the repository's hooks and monitor off.
    ASSERT_TRUE(l.starts_with(kHooksOff)) << l;
    const size_t at = kHooksOff.size();
    std::string sub = l.substr(at, l.find(' ', at) - at);
    subcommands.push_back(sub);
    bool remote = sub == "clone" || sub == "fetch" || sub == "push";
    EXPECT_EQ(included, remote) << l;
    EXPECT_EQ(l.ends_with("fd3: 1"), remote) << l;
    if (sub == "diff") {
      EXPECT_NE(l.find("diff --no-ext-diff --no-textconv origin/main...feat/s"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(subcommands, (std::vector<std::string>{"clone", "fetch", "reset", "clean", "checkout", "diff", "push"}));
  // Each command in the checkout was preceded by a look at its configuration, and the remote
  // ones by where git would really send them; the token travels with none of these.
  auto guards = Lines(true);
  EXPECT_EQ(guards.size(), 6u + 2u + 2u);
  for (const auto& l : guards) EXPECT_TRUE(l.ends_with("env: 0 | fd3: 0")) << l;

  // The host saw the bearer token on every request; the checkout does not keep it.
  auto reqs = server_->Requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken) << r.path;
  EXPECT_EQ(ReadFile(fs::path(dir) / ".git" / "config").find(kToken), std::string::npos);
  EXPECT_EQ(ReadFile(fs::path(dir) / ".git" / "config").find("extraHeader"), std::string::npos);
  EXPECT_EQ(logs_->Text().find(kToken), std::string::npos);
}

TEST_F(GitArgv, EmptyTokenAddsNoAuthorization) {
  fixtures::GitHttpServer open((root_ / "open").string(), "");
  ASSERT_GT(open.Start(), 0);
  ASSERT_EQ(open.CreateRepo("api", {{"a", "a"}}), "");
  fs::remove(log_);
  opts_.GitBaseURL = open.BaseURL();
  opts_.GitToken = "";
  ASSERT_FALSE(Git().prepareRepos(ctx, {"api"}));
  ASSERT_FALSE(Git().ensureBranch(ctx, Git().repoDirOf("api"), "feat/e"));
  ASSERT_EQ(Lines().size(), 5u);
  ASSERT_EQ(Lines(true).size(), 4u + 2u);
  for (const auto& l : Lines()) EXPECT_TRUE(l.ends_with("fd3: 0") && !l.starts_with("argv: -c include")) << l;
  for (const auto& r : open.Requests()) EXPECT_EQ(r.authorization, "") << r.path;
}

}  // namespace
}  // namespace corvantis::worker
