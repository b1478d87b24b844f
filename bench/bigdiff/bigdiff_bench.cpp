// Resident memory of a large dev change on its way to the reviewer: a generated change of
// (by default) 42 MB of text over several files is diffed by the worker within its diff budget
// (review.max_diff_bytes, default 256 KiB), rendered into the review prompt, stored as a trace
// row and sent to the stand-in agent server, whose answer is polled until it is final. Prints
// the idle footprint, the peak resident size (VmHWM) during that path, the peak above idle
// (target: within about 40 MiB whatever the change's size) and the prompt's size.
//
//   bench_bigdiff [megabytes] [files]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "events/store.h"
#include "opencode/extract.h"
#include "opencode/pool.h"
#include "opencode/runner.h"
#include "storage/storage.h"
#include "worker/deps.h"
#include "worker/gitops.h"
#include "worker/prompt.h"
#include "worker/review.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One reviewer run as a review round makes it: the trace row borrows the prompt, the agent
// answers, its verdict decides. The error, or why it gave no passing verdict; empty when it passed.
std::string review(const worker::Deps& deps, int64_t taskID, const std::string& dir, std::string& prompt) {
  auto run = deps.runTraced(base::Background(), taskID, "reviewer", prompt, dir);
  if (run.appendErr) return run.appendErr.Message();
  if (!run.res) return run.res.error().Message();
  auto verdict = worker::parseReviewVerdict(opencode::ExtractVerdict(run.res->Stdout));
  if (!verdict || !verdict->Passed) return run.res->Stdout.empty() ? "not passed" : run.res->Stdout;
  return "";
}

// Kibibytes of a "VmXXX:" line of /proc/self/status.
long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  }
  return -1;
}

// Lets the next VmHWM reading start from the current resident size.
bool resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

void mustGit(const std::string& dir, std::vector<std::string> args) {
  base::ProcessOptions launch;
  launch.program = "git";
  launch.args = std::move(args);
  launch.dir = dir;
  launch.env = {{"GIT_AUTHOR_NAME", "Bench"},
              {"GIT_AUTHOR_EMAIL", "b@example.invalid"},
              {"GIT_COMMITTER_NAME", "Bench"},
              {"GIT_COMMITTER_EMAIL", "b@example.invalid"}};
  auto res = base::Run(base::Background(), launch);
  if (!res || res->exitCode != 0) {
    std::fprintf(stderr, "git %s failed: %s\n", launch.args[0].c_str(),
                 res ? res->output.c_str() : res.error().Message().c_str());
    std::exit(1);
  }
}

// Writes the files line by line, so generating them costs this process no memory. The lines
// carry what JSON has to escape (quotes, backslashes, tabs) and some Cyrillic.
uint64_t writeChange(const fs::path& repo, uint64_t bytes, int files) {
  uint64_t written = 0;
  const uint64_t perFile = bytes / static_cast<uint64_t>(files);
  for (int f = 0; f < files; ++f) {
    std::ofstream out(repo / ("gen_" + std::to_string(f) + ".txt"), std::ios::binary);
    uint64_t n = 0;
    for (uint64_t line = 0; n < perFile; ++line) {
      char buf[160];
      int len = std::snprintf(buf, sizeof buf,
                              "%06llu\tconst char* s = \"value %llu\\n\"; // строка %llu of file %d\n",
                              static_cast<unsigned long long>(line), static_cast<unsigned long long>(line * 7),
                              static_cast<unsigned long long>(line), f);
      out.write(buf, len);
      n += static_cast<uint64_t>(len);
    }
    written += n;
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 42;
  const int files = argc > 2 ? std::atoi(argv[2]) : 6;

  char tmpl[] = "/tmp/bigdiff_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path worktree = root / "worktree";
  const fs::path repo = worktree / "api";
  fs::create_directories(repo);

  // A repository whose origin/main is the first commit and whose task branches hold the changes.
  mustGit(repo.string(), {"init", "-q", "-b", "main"});
  std::ofstream(repo / "README.md") << "bench\n";
  mustGit(repo.string(), {"add", "-A"});
  mustGit(repo.string(), {"commit", "-q", "-m", "init"});
  mustGit(repo.string(), {"update-ref", "refs/remotes/origin/main", "HEAD"});
  mustGit(repo.string(), {"checkout", "-q", "-b", "feat/small"});
  std::ofstream(repo / "small.txt") << "small change\n";
  mustGit(repo.string(), {"add", "-A"});
  mustGit(repo.string(), {"commit", "-q", "-m", "small"});
  mustGit(repo.string(), {"checkout", "-q", "-b", "feat/big", "main"});
  const uint64_t changeBytes = writeChange(repo, megabytes * 1000 * 1000, files);
  mustGit(repo.string(), {"add", "-A"});
  mustGit(repo.string(), {"commit", "-q", "-m", "big"});
  mustGit(repo.string(), {"checkout", "-q", "main"});

  const fs::path script = root / "script.json";
  std::ofstream(script) << R"({"reviewer": {"text": "{\"passed\": true, \"critical_issues\": [], )"
                           R"(\"solid_violations\": [], \"comments\": []}"}})";
  ::setenv("AGENT_SERVER_SCRIPT", script.c_str(), 1);

  opencode::PoolOptions po;
  po.Bin = CORVANTIS_AGENT_SERVER;
  po.BasePort = 20000 + static_cast<int>(::getpid() % 500) * 20;
  po.RootDir = worktree.string();
  po.PollInterval = 50ms;
  po.Stdout = [](std::string_view) {};
  auto pool = opencode::NewPool(po);
  if (auto err = pool->EnsureRoot(base::Background())) {
    std::fprintf(stderr, "agent server: %s\n", err.Message().c_str());
    return 1;
  }
  opencode::RunnerOptions ro;
  ro.Pool = pool;
  ro.PollInterval = 100ms;
  ro.IdleTimeout = 120s;
  ro.HardTimeout = 300s;
  auto runner = std::make_shared<opencode::Runner>(ro);

  auto opened = storage::Open(base::Background(), (root / "db.sqlite").string());
  if (!opened) return 1;
  worker::Options o;
  o.Store = events::NewStore(*opened);
  o.Runner = runner;
  o.Worktree = worktree.string();
  const worker::GitOps git(o);
  const worker::Deps deps(o);

  storage::Task task;
  task.ChatID = "bench";
  task.Title = "big change";
  auto taskID = o.Store->CreateTask(base::Background(), task);
  if (!taskID) return 1;

  // The steps of a review round, in the order a task run takes them; the diff goes into the
  // prompt and is gone before the reviewer runs.
  auto reviewRound = [&](const std::string& branch, uint64_t* diffBytes, uint64_t* promptBytes) {
    auto ctx = base::Background();
    auto diff = git.branchDiffAll(ctx, {"api"}, branch);
    if (!diff) {
      std::fprintf(stderr, "diff: %s\n", diff.error().Message().c_str());
      std::exit(1);
    }
    if (diffBytes) *diffBytes = diff->size();
    std::string prompt = worker::RenderReviewPrompt(branch, "AC", std::move(*diff));
    if (promptBytes) *promptBytes = prompt.size();
    if (auto failed = review(deps, *taskID, o.Worktree, prompt); !failed.empty()) {
      std::fprintf(stderr, "review failed: %s\n", failed.c_str());
      std::exit(1);
    }
  };

  // A small round first, so that the agent server, curl and SQLite are all warm: that is idle.
  reviewRound("feat/small", nullptr, nullptr);
  const long idleKiB = statusKiB("VmRSS");
  const bool reset = resetPeak();
  const long idleHwmKiB = statusKiB("VmHWM");

  uint64_t diffBytes = 0, promptBytes = 0;
  const auto start = std::chrono::steady_clock::now();
  reviewRound("feat/big", &diffBytes, &promptBytes);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peakKiB = statusKiB("VmHWM");

  const double above = static_cast<double>(peakKiB - (reset ? idleKiB : 0)) * 1024.0;
  std::printf("change: %.1f MiB in %d files (diff text handed on %.1f KiB, review prompt %.1f KiB)\n",
              mib(static_cast<double>(changeBytes)), files, static_cast<double>(diffBytes) / 1024.0,
              static_cast<double>(promptBytes) / 1024.0);
  std::printf("idle resident: %.1f MiB%s\n", idleKiB / 1024.0,
              reset ? "" : " (peak could not be reset; peak below is since start)");
  if (!reset) std::printf("idle peak: %.1f MiB\n", idleHwmKiB / 1024.0);
  std::printf("peak resident (VmHWM): %.1f MiB\n", peakKiB / 1024.0);
  std::printf("peak above idle: %.1f MiB = %.2f x the change (target: within about 40 MiB)\n", mib(above),
              above / static_cast<double>(changeBytes));
  std::printf("path time: %.2f s\n", secs);

  pool->Close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
