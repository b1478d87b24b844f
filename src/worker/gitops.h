#pragma once
// The git steps of a task run over the repositories under the worktree: clone, task branch,
// combined diff and push, each run through `git` with the checks that keep a checkout the
// agent worked in from redirecting our commands or running its own code.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "worker/options.h"

namespace corvantis::worker {

// The branch every task branch starts from and its pull request goes into, and where the
// clone's remote has it.
inline constexpr char kMainBranch[] = "main";
inline const std::string kBaseRef = std::string("origin/") + kMainBranch;

// Branch of a task: "feat/" and the trimmed tag, or "feat/main" for an empty tag.
std::string taskBranch(const std::string& taskTag);

// A repository name is a relative path of non-empty parts other than "." and "..".
[[nodiscard]] base::Error validateRepoName(const std::string& name);

class GitOps {
 public:
  // Takes the worktree and the Git* settings of o.
  explicit GitOps(const Options& o);

  std::string repoDirOf(const std::string& name) const;

  // Clones every repository not yet under the worktree; an existing checkout is taken over.
  [[nodiscard]] base::Error prepareRepos(const base::ContextPtr& ctx, const std::vector<std::string>& names) const;
  // Resets the checkout at dir to a fresh origin/main and (re)creates branch there.
  [[nodiscard]] base::Error ensureBranch(const base::ContextPtr& ctx, const std::string& dir,
                                         const std::string& branch) const;
  // For a resumed run: like ensureBranch, but a task branch the remote already has is taken up
  // as it is (the work pushed before the cut stays the base); otherwise cut from origin/main.
  [[nodiscard]] base::Error takeUpBranch(const base::ContextPtr& ctx, const std::string& dir,
                                         const std::string& branch, bool* fromRemote = nullptr) const;
  // The branch's changes since it left origin/main in every repository, each under its header.
  // Up to the diff budget the whole diffs; past it, per repository the list of changed files
  // with their line counts, then whole per-file diffs, smallest first, while the budget lasts
  // (lock, generated and binary files named only), and a line saying what was left out and how
  // to read it. No more diff text than the budget is ever read in.
  [[nodiscard]] base::Result<std::string> branchDiffAll(const base::ContextPtr& ctx,
                                                        const std::vector<std::string>& names,
                                                        const std::string& branch) const;
  // The text of path as the base (origin/main) of the checkout at dir has it, never as the
  // checkout does; nullopt when the base has no such file. A file over cap bytes is an error.
  [[nodiscard]] base::Result<std::optional<std::string>> baseFile(const base::ContextPtr& ctx, const std::string& dir,
                                                                  const std::string& path, size_t cap) const;
  // Whether the branch changes path since it left origin/main.
  [[nodiscard]] base::Result<bool> branchChanges(const base::ContextPtr& ctx, const std::string& dir,
                                                 const std::string& branch, const std::string& path) const;
  // The commit checked out at dir.
  [[nodiscard]] base::Result<std::string> headCommit(const base::ContextPtr& ctx, const std::string& dir) const;
  // The commits on HEAD after since, oldest first, each as "<short hash> <subject>".
  [[nodiscard]] base::Result<std::vector<std::string>> commitsSince(const base::ContextPtr& ctx,
                                                                    const std::string& dir,
                                                                    const std::string& since) const;
  [[nodiscard]] base::Error pushBranch(const base::ContextPtr& ctx, const std::string& dir,
                                       const std::string& branch) const;
  [[nodiscard]] base::Error pushBranches(const base::ContextPtr& ctx, const std::vector<std::string>& names,
                                         const std::string& branch) const;

 private:
  [[nodiscard]] base::Error clone(const base::ContextPtr& ctx, const std::string& name) const;
  // Runs git in dir ("" = our current directory); output is stdout and stderr in the order
  // written. Commands that talk to the remote (clone, fetch, push) get the token in a sealed
  // file git includes from /dev/fd/3, never through the environment or the argument list; any
  // other command fails once it runs longer than the local deadline.
  [[nodiscard]] base::Error git(const base::ContextPtr& ctx, const std::string& dir,
                                const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Like git, keeping at most cap bytes of the output: once more comes, the command is killed,
  // *over is set and what was kept is the output (no error).
  [[nodiscard]] base::Error gitCapped(const base::ContextPtr& ctx, const std::string& dir,
                                      const std::vector<std::string>& args, size_t cap, std::string* output,
                                      bool* over) const;
  // Fetches origin and drops every change and untracked file of the checkout at dir.
  [[nodiscard]] base::Error refresh(const base::ContextPtr& ctx, const std::string& dir) const;

  std::string worktree_;
  std::string baseURL_;
  std::string token_;
  // Every existing part of the repository folder name under the worktree is a real directory.
  [[nodiscard]] base::Error checkInWorktree(const std::string& name, bool mustExist) const;

  int lowSpeedLimit_;
  std::chrono::seconds lowSpeedTime_;
  std::chrono::nanoseconds localTimeout_;
  std::string gitBin_;
  size_t maxDiffBytes_;

  // The command line and environment of a git command in dir, after the checks on the checkout.
  [[nodiscard]] base::Error gitCommand(const base::ContextPtr& ctx, const std::string& dir,
                                    const std::vector<std::string>& args, base::ProcessOptions& launch) const;
  // The context a git command runs under: a local one ends at the local deadline.
  std::pair<base::ContextPtr, base::CancelFunc> runContext(const base::ContextPtr& ctx,
                                                           const std::vector<std::string>& args) const;
  [[nodiscard]] base::Error gitFailed(const std::vector<std::string>& args, const base::ProcessOutput& res,
                                      const std::string& said) const;
};

}  // namespace corvantis::worker
