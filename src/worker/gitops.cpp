// Repositories and branches: clone, task branch, combined diff and push, all through `git`.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/duration.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "worker/errors.h"
#include "worker/gitops.h"
#include "worker/text_util.h"

namespace corvantis::worker {

namespace fs = std::filesystem;

namespace {

// How git reports the low-speed limit tripping (curl's own words, not translated).
constexpr std::string_view kCurlTooSlow = "Operation too slow";

bool talksToRemote(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "clone" || args[0] == "fetch" || args[0] == "push");
}

// "[fetch origin]": how an argument list appears in error texts.
std::string argList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// Where git looks for hooks in every command we run: not a directory, so no hook is ever found
// there, and nobody can put one in it.
constexpr std::string_view kNoHooks = "core.hooksPath=/dev/null";

// The git command line for args: hooks and the file-system monitor are the repository's code,
// and none of it runs for us, whatever the command.
std::vector<std::string> guardedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out = {"-c", std::string(kNoHooks), "-c", "core.fsmonitor=false"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The address a repository is cloned from and must keep.
std::string cloneURL(std::string base, const std::string& name) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return "";
  return base + "/" + name + ".git";
}

// What `git clone` (and our own `checkout -B`) writes into a repository's configuration. Anything
// else was put there by someone else: an agent working in the checkout can redirect our fetch and
// push with the token (url.*.insteadOf, remote.*.pushurl, http.*.proxy, credential.*) or have our
// commands run its code (core.hooksPath, core.fsmonitor, core.sshCommand, diff/filter drivers).
bool allowedKey(const std::string& key) {
  static const std::set<std::string> exact = {
      "core.repositoryformatversion", "core.filemode", "core.bare",   "core.logallrefupdates",
      "core.ignorecase",              "core.precomposeunicode",       "core.symlinks",
      "extensions.objectformat",      "remote.origin.url",            "remote.origin.fetch",
      "user.name",                    "user.email"};
  if (exact.contains(key)) return true;
  // branch.<name>.remote / .merge: the upstream of a branch; a branch name may hold dots.
  if (key.starts_with("branch.")) return key.ends_with(".remote") || key.ends_with(".merge");
  return false;
}

// Splits `git config --list -z` output: "key\nvalue\0" entries ("key\0" for a bare boolean).
std::vector<std::pair<std::string, std::string>> configEntries(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\0', pos);
    if (end == std::string::npos) end = out.size();
    std::string_view entry(out.data() + pos, end - pos);
    auto nl = entry.find('\n');
    entries.emplace_back(std::string(entry.substr(0, nl)),
                         nl == std::string_view::npos ? std::string() : std::string(entry.substr(nl + 1)));
    pos = end + 1;
  }
  return entries;
}

// The configuration that carries the token: read by git from an inherited sealed file, so the
// token is neither in git's environment nor on its command line. Empty when the token could
// break out of its value (a line break).
std::string tokenConfig(const std::string& token) {
  if (token.find_first_of("\r\n") != std::string::npos) return "";
  std::string quoted;
  for (char c : "Authorization: Bearer " + token) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return "[http]\n\textraHeader = \"" + quoted + "\"\n";
}

// A local command that ran into its deadline says so, rather than "context deadline exceeded".
base::Error localTimeout(const base::ContextPtr& local, const base::ContextPtr& ctx,
                         const std::vector<std::string>& args, std::chrono::nanoseconds limit) {
  if (!local->Done() || ctx->Done()) return {};
  return base::Err("git {}: не завершился за {} (каталог или .git с FIFO или чужой блокировкой?)", argList(args),
                   base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
}

// Where git would take a repository, its objects, refs or history from instead of the folder it
// runs in. Set in our environment, they would point every command of ours elsewhere.
constexpr std::array kElsewhereEnv = {"GIT_DIR",         "GIT_WORK_TREE",  "GIT_COMMON_DIR",
                                      "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                      "GIT_INDEX_FILE",  "GIT_GRAFT_FILE", "GIT_REPLACE_REF_BASE",
                                      "GIT_SHALLOW_FILE", "GIT_NAMESPACE"};

// Every git of ours reads the checkout's own objects as they are: no replacement objects, no
// object directories besides its own. Nor does it wait for a password on a terminal: a refused
// remote must fail, not hang.
void ownObjectsOnly(base::ProcessOptions& launch) {
  launch.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  launch.env.emplace_back("GIT_NO_REPLACE_OBJECTS", "1");
  for (const char* name : kElsewhereEnv) launch.unsetEnv.emplace_back(name);
}

// What makes git read objects, refs or history from outside the checkout or put other objects in
// place of its own. Neither `git clone` nor our branch set-up writes any of these.
struct Planted {
  const char* path;  // under .git
  const char* why;
};
constexpr std::array kPlanted = {
    Planted{"objects/info/alternates", "объекты из другого каталога не разрешены"},
    Planted{"objects/info/http-alternates", "объекты из другого каталога не разрешены"},
    Planted{"commondir", "ссылка на другой репозиторий не разрешена"},
    Planted{"gitdir", "ссылка на другой репозиторий не разрешена"},
    Planted{"refs/replace", "подмена объектов не разрешена"},
    Planted{"info/grafts", "подмена истории не разрешена"},
    Planted{"shallow", "подмена истории не разрешена"},
};

// A replace ref among the packed ones ("<id> <refname>" lines); the file is read through a
// descriptor that is a regular file, never a FIFO swapped in for it.
std::string packedReplaceRef(const fs::path& packedRefs) {
  int fd = ::open(packedRefs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    return base::Format(".git/packed-refs: {}", std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ".git/packed-refs — не обычный файл";
  }
  FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    ::close(fd);
    return base::Format(".git/packed-refs: {}", std::strerror(errno));
  }
  constexpr std::string_view kReplace = "refs/replace/";
  std::string found;
  char* line = nullptr;
  size_t cap = 0;
  for (ssize_t n; found.empty() && (n = ::getline(&line, &cap, f)) > 0;) {
    std::string_view l(line, static_cast<size_t>(n));
    if (l.front() == '#' || l.front() == '^') continue;
    auto sp = l.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view ref = base::TrimSpace(l.substr(sp + 1));
    if (ref.starts_with(kReplace)) found = base::Format(".git/packed-refs: {}: подмена объектов не разрешена", ref);
  }
  std::free(line);
  std::fclose(f);
  return found;
}

// The first symbolic link anywhere in the .git folder at gitDir (HEAD, a ref, packed-refs,
// objects, …): through it our git would read or write another repository's files. One folder
// is open at a time, however deep the tree.
std::string linkInGitDir(const fs::path& gitDir) {
  std::vector<std::string> pending{""};  // folders to look into, relative to gitDir
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const fs::path at = rel.empty() ? gitDir : gitDir / rel;
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile by a git of ours
      return base::Format("не удалось просмотреть .git/{}: {}", rel, std::strerror(errno));
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return base::Format("не удалось просмотреть .git/{}: {}", rel, std::strerror(errno));
    }
    std::string found;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (type == DT_LNK) {
        found = base::Format("символическая ссылка в .git: .git/{}", child);
        break;
      }
      if (type == DT_DIR) pending.push_back(std::move(child));
    }
    ::closedir(d);
    if (!found.empty()) return found;
  }
  return "";
}

// Why the .git folder at gitDir cannot be worked in by our git, or "" when it can.
std::string foreignGitDir(const fs::path& gitDir) {
  if (auto link = linkInGitDir(gitDir); !link.empty()) return link;
  for (const auto& p : kPlanted) {
    struct stat st {};
    if (::lstat((gitDir / p.path).c_str(), &st) == 0 || errno != ENOENT) {
      return base::Format(".git/{}: {}", p.path, p.why);
    }
  }
  return packedReplaceRef(gitDir / "packed-refs");
}

base::Result<std::string> gitOutput(const base::ContextPtr& ctx, const std::string& bin, const std::string& dir,
                                    const std::vector<std::string>& args, std::chrono::nanoseconds limit) {
  base::ProcessOptions launch{.program = bin, .args = guardedArgs(args), .dir = dir};
  ownObjectsOnly(launch);
  auto [local, cancel] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(limit));
  auto res = base::Run(local, launch);
  cancel();
  if (!res) {
    if (auto err = localTimeout(local, ctx, args, limit)) return base::Fail(err);
    return base::Fail(res.error());
  }
  if (res->exitCode != 0) {
    std::string out(base::TrimSpace(res->output));
    return base::Fail(base::Err("git {}: {}", argList(args),
                                out.empty() ? base::ExitText(res->exitCode, res->signal) : out));
  }
  return res->output;
}

// Checks the checkout at dir (repository name, cloned from want) before a command of ours runs
// in it; remote: the command talks to the remote, so where git would really send it matters too.
base::Error guardRepo(const base::ContextPtr& ctx, const std::string& bin, std::chrono::nanoseconds limit,
                      const std::string& dir, const std::string& name, const std::string& want, bool remote) {
  auto refuse = [&](const std::string& why) { return base::Err("{}: {}: {}", ErrRepoConfig, name, why); };
  // A .git file or link would let the checkout name any repository (and its configuration).
  struct stat st {};
  if (::lstat((fs::path(dir) / ".git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse(".git — не каталог");
  }
  // A FIFO or a device there would hang or flood the command that reads it.
  if (::lstat((fs::path(dir) / ".git" / "config").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(".git/config — не обычный файл");
  }
  if (auto why = foreignGitDir(fs::path(dir) / ".git"); !why.empty()) return refuse(why);
  auto listed = gitOutput(ctx, bin, dir, {"config", "--local", "--list", "-z"}, limit);
  if (!listed) return refuse(listed.error().Message());
  for (const auto& [key, value] : configEntries(*listed)) {
    if (!allowedKey(key)) return refuse(base::Format("ключ {} в .git/config не разрешён", key));
    if (key == "remote.origin.url" && value != want) {
      return refuse("remote.origin.url в .git/config изменён: это не адрес, с которого репозиторий клонирован");
    }
    if (key.starts_with("branch.") && key.ends_with(".remote") && value != "origin") {
      return refuse(base::Format("ключ {} в .git/config указывает не на origin", key));
    }
  }
  if (!remote) return {};
  // The address git will really use, after every rewriting rule of every configuration file.
  for (bool push : {false, true}) {
    std::vector<std::string> args = {"remote", "get-url"};
    if (push) args.push_back("--push");
    args.push_back("origin");
    auto url = gitOutput(ctx, bin, dir, args, limit);
    if (!url) return refuse(url.error().Message());
    if (base::TrimSpace(*url) != want) {
      return refuse(base::Format("git отправил бы {} не по адресу клона (правила url.*.insteadOf?)",
                                 push ? "push" : "fetch"));
    }
  }
  return {};
}

}  // namespace

std::string taskBranch(const std::string& taskTag) {
  std::string tag(base::TrimSpace(taskTag));
  return tag.empty() ? "feat/main" : "feat/" + tag;
}

base::Error validateRepoName(const std::string& name) {
  if (name.empty()) return base::Err("{}: пустое имя", ErrRepoPathEscape);
  if (fs::path(name).is_absolute()) return base::Err("{}: {}", ErrRepoPathEscape, base::Quote(name));
  size_t start = 0;
  for (;;) {
    size_t sep = name.find_first_of("/\\", start);
    std::string part = name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part.empty() || part == "." || part == "..") return base::Err("{}: {}", ErrRepoPathEscape, base::Quote(name));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return {};
}

GitOps::GitOps(const Options& o)
    : worktree_(o.Worktree),
      baseURL_(o.GitBaseURL),
      token_(o.GitToken),
      lowSpeedLimit_(o.GitLowSpeedLimit),
      lowSpeedTime_(o.GitLowSpeedTime),
      localTimeout_(o.GitLocalTimeout > std::chrono::nanoseconds::zero() ? o.GitLocalTimeout : Options{}.GitLocalTimeout),
      gitBin_(o.GitBin),
      maxDiffBytes_(static_cast<size_t>(withDefaults(o).ReviewMaxDiffBytes)) {
  if (gitBin_.empty()) {
    auto found = base::LookPath("git");
    gitBin_ = found ? *found : "git";
  }
}

base::Error GitOps::checkInWorktree(const std::string& name, bool mustExist) const {
  if (auto err = base::CheckRealDirBeneath(worktree_, name, mustExist)) {
    return base::Err("{}: {}: {}", ErrRepoPathEscape, name, err);
  }
  return {};
}

std::string GitOps::repoDirOf(const std::string& name) const {
  std::string dir = (fs::path(worktree_) / name).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

base::Error GitOps::gitCommand(const base::ContextPtr& ctx, const std::string& dir, const std::vector<std::string>& args,
                            base::ProcessOptions& launch) const {
  // A checkout the agent worked in is checked before anything of ours runs in it.
  const bool inCheckout = !dir.empty() && !(args.size() > 0 && args[0] == "clone");
  if (inCheckout) {
    const std::string name = fs::path(dir).lexically_relative(fs::path(worktree_).lexically_normal()).string();
    // Through a link in its path our reset and clean would work on somebody else's checkout.
    if (auto err = checkInWorktree(name, true)) return err;
    if (auto err = guardRepo(ctx, gitBin_, localTimeout_, dir, name, cloneURL(baseURL_, name), talksToRemote(args))) {
      return err;
    }
  }
  launch.program = gitBin_;
  launch.args = guardedArgs(args);
  if (!args.empty() && args[0] == "diff") {
    // Nor do diff drivers or converters named by its attributes.
    launch.args.insert(launch.args.begin() + 5, {"--no-ext-diff", "--no-textconv"});
  }
  launch.dir = dir;
  ownObjectsOnly(launch);
  if (!token_.empty() && talksToRemote(args)) {
    // The token reaches git (and its remote helper) in a file only they are handed: not in the
    // argument list, the environment or the stored repository configuration.
    launch.fd3Content = tokenConfig(token_);
    if (launch.fd3Content.empty()) return base::Err("git {}: git.token содержит перевод строки", argList(args));
    launch.args.insert(launch.args.begin(), {"-c", "include.path=/dev/fd/3"});
  }
  if (talksToRemote(args) && lowSpeedLimit_ > 0) {
    launch.env.emplace_back("GIT_HTTP_LOW_SPEED_LIMIT", std::to_string(lowSpeedLimit_));
    launch.env.emplace_back("GIT_HTTP_LOW_SPEED_TIME", std::to_string(std::max(lowSpeedTime_, std::chrono::seconds(1)).count()));
  }
  return {};
}

std::pair<base::ContextPtr, base::CancelFunc> GitOps::runContext(const base::ContextPtr& ctx,
                                                                 const std::vector<std::string>& args) const {
  if (talksToRemote(args)) return base::WithCancel(ctx);
  return base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(localTimeout_));
}

base::Error GitOps::gitFailed(const std::vector<std::string>& args, const base::ProcessOutput& res,
                              const std::string& said) const {
  std::string out(base::TrimSpace(said));
  if (out.empty()) out = base::ExitText(res.exitCode, res.signal);
  const auto lowSpeedTime = std::max(lowSpeedTime_, std::chrono::seconds(1));
  if (talksToRemote(args) && lowSpeedLimit_ > 0 && out.find(kCurlTooSlow) != std::string::npos) {
    return base::Err("{} (меньше {} байт/с за {}): git {}: {}", ErrGitStalled, lowSpeedLimit_,
                     base::FormatDuration(lowSpeedTime), argList(args), out);
  }
  return base::Err("git {}: {}", argList(args), out);
}

base::Error GitOps::git(const base::ContextPtr& ctx, const std::string& dir, const std::vector<std::string>& args,
                        std::string* output) const {
  base::ProcessOptions launch;
  if (auto err = gitCommand(ctx, dir, args, launch)) return err;
  // Only the remote's commands may take long (they have the low-speed limit instead).
  auto [runCtx, cancel] = runContext(ctx, args);
  auto res = base::Run(runCtx, launch);
  cancel();
  if (!res) {
    if (auto err = localTimeout(runCtx, ctx, args, localTimeout_)) return err;
    // Could not start, or cut off by the end of the context.
    return base::Err("git {}: {}", argList(args), res.error());
  }
  // The output can be a whole diff: it moves, and an error text reads it where it went.
  const std::string* said = &res->output;
  if (output) {
    *output = std::move(res->output);
    said = output;
  }
  if (res->exitCode != 0) return gitFailed(args, *res, *said);
  return {};
}

base::Error GitOps::gitCapped(const base::ContextPtr& ctx, const std::string& dir,
                              const std::vector<std::string>& args, size_t cap, std::string* output,
                              bool* over) const {
  std::string kept;
  bool overflow = false;
  auto [runCtx, stop] = runContext(ctx, args);
  base::ProcessOptions launch;
  if (auto err = gitCommand(ctx, dir, args, launch)) return err;
  launch.output = base::OutputMode::Sink;
  // Runs on the reader thread, which ends before Run returns.
  launch.sink = [&, stop = stop](std::string_view chunk) {
    if (overflow) return;
    if (chunk.size() > cap - kept.size()) {
      kept.append(chunk.substr(0, cap - kept.size()));
      overflow = true;
      stop();  // kills the command: nothing past the cap is read
      return;
    }
    kept.append(chunk);
  };
  auto res = base::Run(runCtx, launch);
  stop();
  if (over) *over = overflow;
  if (!overflow) {
    if (!res) {
      if (auto err = localTimeout(runCtx, ctx, args, localTimeout_)) return err;
      return base::Err("git {}: {}", argList(args), res.error());
    }
    if (res->exitCode != 0) return gitFailed(args, *res, kept);
  } else if (ctx->Done()) {
    return base::Err("git {}: {}", argList(args), ctx->Err());
  }
  if (output) *output = std::move(kept);
  return {};
}

base::Result<std::optional<std::string>> GitOps::baseFile(const base::ContextPtr& ctx, const std::string& dir,
                                                         const std::string& path, size_t cap) const {
  std::string listed;
  if (auto err = git(ctx, dir, {"ls-tree", "--name-only", kBaseRef, "--", path}, &listed)) return base::Fail(err);
  if (base::TrimSpace(listed).empty()) return std::optional<std::string>();
  // The blob as stored: no filter or conversion of the checkout's applies.
  std::string text;
  bool over = false;
  if (auto err = gitCapped(ctx, dir, {"cat-file", "blob", kBaseRef + ":" + path}, cap + 1, &text, &over)) {
    return base::Fail(err);
  }
  if (over) return base::Fail(base::Err("{}: больше {} байт", path, cap));
  return std::optional<std::string>(std::move(text));
}

base::Result<bool> GitOps::branchChanges(const base::ContextPtr& ctx, const std::string& dir,
                                         const std::string& branch, const std::string& path) const {
  std::string names;
  if (auto err = git(ctx, dir, {"diff", "--name-only", kBaseRef + "..." + branch, "--", path}, &names)) {
    return base::Fail(err);
  }
  return !base::TrimSpace(names).empty();
}

base::Error GitOps::prepareRepos(const base::ContextPtr& ctx, const std::vector<std::string>& names) const {
  if (auto err = base::MakeDirs(worktree_)) {
    return base::Err("{}: создать каталог worktree {}: {}", ErrCloneFailed, worktree_, err);
  }
  for (const auto& name : names) {
    std::string dir = repoDirOf(name);
    if (auto err = checkInWorktree(name, false)) return err;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (auto err = clone(ctx, name)) return base::Under(ErrCloneFailed, err);
      continue;
    }
    // An existing checkout is taken over as it is; ensureBranch resets it.
    if (::stat((fs::path(dir) / ".git").c_str(), &st) != 0) {
      return base::Err("{}: {} существует, но не git-репозиторий", ErrNotGitRepo, name);
    }
  }
  return {};
}

base::Error GitOps::clone(const base::ContextPtr& ctx, const std::string& name) const {
  const std::string url = cloneURL(baseURL_, name);
  if (url.empty()) return base::Error::New("git.base_url не задан в конфиге");
  std::string dir = repoDirOf(name);

  const std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != "." && parent != worktree_) {
    if (auto err = base::MakeDirs(parent)) return base::Err("{}: создать {}: {}", ErrCloneFailed, parent, err);
  }
  std::string out;
  if (auto err = git(ctx, "", {"clone", url, dir}, &out)) {
    // A stall keeps its own reason (and stays matchable) instead of git's bare output.
    if (base::Is(err, ErrGitStalled)) return base::Err("{}: git clone {}: {}", ErrCloneFailed, name, err);
    std::string text(base::TrimSpace(out));
    if (text.empty()) text = err.Message();
    return base::Err("{}: git clone {}: {}", ErrCloneFailed, name, text);
  }
  return {};
}

base::Error GitOps::refresh(const base::ContextPtr& ctx, const std::string& dir) const {
  for (const auto& args : std::vector<std::vector<std::string>>{{"fetch", "origin"}, {"reset", "--hard"}, {"clean", "-fd"}}) {
    if (auto err = git(ctx, dir, args)) return err;
  }
  return {};
}

base::Error GitOps::ensureBranch(const base::ContextPtr& ctx, const std::string& dir,
                                 const std::string& branch) const {
  if (auto err = refresh(ctx, dir)) return err;
  return git(ctx, dir, {"checkout", "-B", branch, kBaseRef});
}

base::Error GitOps::takeUpBranch(const base::ContextPtr& ctx, const std::string& dir, const std::string& branch,
                                 bool* fromRemote) const {
  if (auto err = refresh(ctx, dir)) return err;
  // The fetch brought every remote branch; one of the task's name holds what was pushed.
  const std::string remoteRef = "refs/remotes/origin/" + branch;
  const bool onRemote = !git(ctx, dir, {"rev-parse", "--verify", "--quiet", remoteRef + "^{commit}"});
  if (ctx->Done()) return ctx->Err();
  if (fromRemote) *fromRemote = onRemote;
  return git(ctx, dir, {"checkout", "-B", branch, onRemote ? "origin/" + branch : kBaseRef});
}

base::Result<std::string> GitOps::headCommit(const base::ContextPtr& ctx, const std::string& dir) const {
  std::string out;
  if (auto err = git(ctx, dir, {"rev-parse", "--verify", "HEAD^{commit}"}, &out)) return base::Fail(err);
  return std::string(base::TrimSpace(out));
}

base::Result<std::vector<std::string>> GitOps::commitsSince(const base::ContextPtr& ctx, const std::string& dir,
                                                            const std::string& since) const {
  std::string out;
  if (auto err = git(ctx, dir, {"log", "--reverse", "--no-decorate", "--format=%h %s", since + "..HEAD", "--"}, &out)) {
    return base::Fail(err);
  }
  std::vector<std::string> commits;
  for (size_t start = 0; start < out.size();) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line = base::TrimSpace(std::string_view(out).substr(start, nl - start));
    if (!line.empty()) commits.emplace_back(line);
    start = nl + 1;
  }
  return commits;
}

base::Error GitOps::pushBranch(const base::ContextPtr& ctx, const std::string& dir,
                               const std::string& branch) const {
  return git(ctx, dir, {"push", "origin", "HEAD:" + branch});
}

base::Error GitOps::pushBranches(const base::ContextPtr& ctx, const std::vector<std::string>& names,
                                 const std::string& branch) const {
  for (const auto& name : names) {
    if (auto err = pushBranch(ctx, repoDirOf(name), branch)) {
      return base::Err("{}: repo {}: {}", ErrReviewPush, name, err);
    }
  }
  return {};
}

}  // namespace corvantis::worker
