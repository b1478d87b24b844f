// The branch diff handed to the reviewer, within a byte budget: a change of any size costs the
// worker at most the budget in diff text, and the prompt names what it leaves out.
#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "worker/diff_budget.h"
#include "worker/errors.h"
#include "worker/gitops.h"

namespace corvantis::worker {

namespace diffcut {

namespace {

// Left-out files named in the cut line; the change summary names them all.
constexpr size_t kCutLineNames = 20;

bool endsWith(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// Parses one numstat column. Anything that is not all digits gives 0, so the "-" git prints for a
// binary file adds nothing to the change size; "120" builds up as 1, 12, 120.
uint64_t count(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// PlanCut measures this line before any diff is fetched and RenderCut prints it afterwards. Only a
// Text line depends on shown, which may change between the two calls; the other kinds keep the
// length that was measured.
std::string summaryLine(const ChangedFile& f) {
  std::string line = f.kind == Kind::Binary ? "  bin" : base::Format("  +{} -{}", f.added, f.removed);
  line += "  " + f.path;
  switch (f.kind) {
    case Kind::Binary: line += "  (двоичный файл, не показан)"; break;
    case Kind::Lock: line += "  (lock-файл, не показан)"; break;
    case Kind::Generated: line += "  (сгенерированный файл, не показан)"; break;
    case Kind::Text:
      if (!f.shown) line += "  (не вошёл в лимит, не показан)";
      break;
  }
  return line + "\n";
}

}  // namespace

// The tests run from strongest to weakest: git's verdict on binary content wins over the name,
// then the base name is matched, then the folders. Whatever matches nothing is Text, the one kind
// whose diff is tried once the change is over budget.
Kind KindOf(std::string_view path, bool binary) {
  if (binary) return Kind::Binary;
  const std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  static constexpr std::string_view locks[] = {
      "package-lock.json", "npm-shrinkwrap.json", "yarn.lock",   "pnpm-lock.yaml", "Cargo.lock",
      "Gemfile.lock",      "poetry.lock",         "composer.lock", "Pipfile.lock",  "go.sum",
      "mix.lock",          "pubspec.lock",        "packages.lock.json", "flake.lock", "uv.lock"};
  for (auto l : locks) {
    if (base == l) return Kind::Lock;
  }
  if (endsWith(base, ".lock")) return Kind::Lock;
  static constexpr std::string_view generated[] = {".min.js", ".min.css", ".map", ".pb.go", ".pb.h", ".pb.cc",
                                                   "_pb2.py", ".pb.swift"};
  for (auto g : generated) {
    if (endsWith(base, g)) return Kind::Generated;
  }
  if (base.find(".generated.") != std::string_view::npos || base.find("_generated.") != std::string_view::npos) {
    return Kind::Generated;
  }
  // The added leading slash lets a top-level folder match as well: "vendor/a.go" becomes
  // "/vendor/a.go", while "myvendor/a.go" still does not contain "/vendor/".
  const std::string slashed = "/" + std::string(path);
  for (std::string_view dir : {"/node_modules/", "/vendor/", "/third_party/"}) {
    if (slashed.find(dir) != std::string::npos) return Kind::Generated;
  }
  return Kind::Text;
}

std::vector<ChangedFile> ParseNumstat(size_t repo, std::string_view out, bool cut, bool* complete) {
  std::vector<ChangedFile> files;
  *complete = true;
  while (!out.empty()) {
    size_t end = out.find('\0');
    if (end == std::string_view::npos) {
      if (cut) *complete = false;
      break;
    }
    std::string_view entry = out.substr(0, end);
    out.remove_prefix(end + 1);
    size_t t1 = entry.find('\t');
    // A missing first tab is passed on as npos, so the one check below drops entries lacking
    // either tab.
    size_t t2 = t1 == std::string_view::npos ? t1 : entry.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    ChangedFile f;
    f.repo = repo;
    std::string_view a = entry.substr(0, t1), r = entry.substr(t1 + 1, t2 - t1 - 1);
    f.path = std::string(entry.substr(t2 + 1));
    const bool binary = a == "-" && r == "-";
    f.added = count(a);
    f.removed = count(r);
    f.kind = KindOf(f.path, binary);
    files.push_back(std::move(f));
  }
  // Needed even when the loop ran to its end: a read cap that falls exactly after a NUL leaves no
  // partial entry to notice, yet more files may have followed.
  if (cut) *complete = false;
  return files;
}

std::string DiffHeader(const std::string& name, const std::string& branch) {
  return "\n===== DIFF repo: " + name + " (branch " + branch + ") =====\n";
}

Plan PlanCut(const std::vector<ChangedFile>& files, size_t repos, size_t budget) {
  Plan p;
  p.listed.assign(files.size(), false);
  p.unlisted.assign(repos, 0);
  const size_t summaryBudget = budget / 2;
  for (size_t k = 0; k < files.size(); ++k) {
    // As the line reads for a file not shown; a shown one's is shorter.
    const size_t len = summaryLine(files[k]).size();
    // A line that does not fit is skipped and the loop goes on, so a later, shorter one can still
    // get in. With a budget of 200 the summary has 100: lines of 60, 50 and 30 bytes list the
    // first and third (90) and count the second as unlisted.
    if (p.summaryBytes + len > summaryBudget) {
      ++p.unlisted[files[k].repo];
      continue;
    }
    p.summaryBytes += len;
    p.listed[k] = true;
  }
  // Being unlisted does not matter here: a text file the summary had no room for still has its
  // diff tried.
  for (size_t k = 0; k < files.size(); ++k) {
    if (files[k].kind == Kind::Text) p.order.push_back(k);
  }
  std::stable_sort(p.order.begin(), p.order.end(), [&](size_t a, size_t b) {
    // Added and removed lines weigh the same: +3 -2 counts as 5 and goes before +10 -0.
    const uint64_t la = files[a].added + files[a].removed, lb = files[b].added + files[b].removed;
    if (la != lb) return la < lb;
    if (files[a].repo != files[b].repo) return files[a].repo < files[b].repo;
    return files[a].path < files[b].path;
  });
  return p;
}

// Works from the shown flags and shown texts that branchDiffAll filled in after planning. Files
// are matched to repositories by index, so repos must be in the order the indexes were given out.
std::string RenderCut(const std::vector<RepoCut>& repos, const std::string& branch, size_t budget,
                      const std::vector<ChangedFile>& files, const Plan& plan) {
  std::string text;
  for (size_t i = 0; i < repos.size(); ++i) {
    const RepoCut& r = repos[i];
    text += DiffHeader(r.name, branch);
    size_t total = 0, left = 0;
    std::vector<const ChangedFile*> leftOut;
    std::string list;
    for (size_t k = 0; k < files.size(); ++k) {
      if (files[k].repo != i) continue;
      ++total;
      if (plan.listed[k]) list += summaryLine(files[k]);
      if (!files[k].shown) {
        ++left;
        if (leftOut.size() < kCutLineNames) leftOut.push_back(&files[k]);
      }
    }
    // An empty list proves there are no changes only if it was read whole; otherwise the
    // repository goes on to the lines that say the list is incomplete.
    if (total == 0 && r.listComplete) {
      text += "(нет изменений в этой ветке)\n";
      continue;
    }
    const size_t unlisted = plan.unlisted[i];
    text += "Изменённые файлы (+добавлено -удалено строк):\n";
    text += list;
    // unlisted counts only entries that were parsed, so with an incomplete list it is a lower
    // bound and is printed as "N or more"; the total in the cut line gets a "+" for the same
    // reason.
    if (unlisted > 0 || !r.listComplete) {
      text += base::Format("  … и ещё файлы, не вошедшие в список ({}{}): git diff --numstat origin/main...HEAD\n",
                           unlisted, r.listComplete ? "" : " и больше");
    }
    text += r.shown;
    if (!r.shown.empty() && r.shown.back() != '\n') text += '\n';
    if (left > 0 || unlisted > 0 || !r.listComplete) {
      std::string namesText;
      for (const auto* f : leftOut) namesText += (namesText.empty() ? "" : ", ") + f->path;
      // With 25 files left out, 20 are named and this adds the remaining 5 as a number.
      if (left > leftOut.size()) namesText += base::Format(" и ещё {}", left - leftOut.size());
      text += base::Format(
          "✂ Diff обрезан (лимит {} байт): не показаны {} из {} файлов ({}). Прочитай их сам в папке "
          "репозитория ./{}: git diff origin/main...HEAD -- <файл>\n",
          budget, left, r.listComplete ? base::Format("{}", total) : base::Format("{}+", total), namesText, r.name);
    }
  }
  return text;
}

}  // namespace diffcut

namespace {

// A file list of a vendored tree can be long; more than this of it is not read.
constexpr size_t kNumstatCap = 8 << 20;
// Files asked of git in one diff command: few commands for many small files.
constexpr size_t kBatchFiles = 64;

}  // namespace

// Works in two passes. The first collects plain diffs and is dropped at the first overflow; the
// second lists the changes of every repository, plans the cut, fetches file diffs while room
// remains and has RenderCut put the text together. A git failure in either pass ends the call with
// ErrReviewDiff, never with a partial diff.
base::Result<std::string> GitOps::branchDiffAll(const base::ContextPtr& ctx, const std::vector<std::string>& names,
                                                const std::string& branch) const {
  // Three dots compare the branch with its merge base, so commits that reached the base ref later
  // do not show up as changes of the task.
  const std::string range = kBaseRef + "..." + branch;
  const size_t budget = maxDiffBytes_;

  // Whole diffs while they fit: a change within the budget reads as it always has.
  {
    std::string text;
    size_t used = 0;
    bool fits = true;
    for (const auto& name : names) {
      std::string out;
      bool over = false;
      // The cap is what earlier repositories left over. Output accepted without over is never
      // longer than its cap, so used cannot pass budget and the subtraction cannot wrap.
      if (auto err = gitCapped(ctx, repoDirOf(name), {"diff", range}, budget - used, &out, &over)) {
        return base::Fail(base::Err("{}: {}", ErrReviewDiff, err));
      }
      if (over) {
        fits = false;
        break;
      }
      used += out.size();
      text += diffcut::DiffHeader(name, branch);
      text += out;
      if (base::TrimSpace(out).empty()) text += "(нет изменений в этой ветке)\n";
    }
    // On this path lock, generated and binary files stay in the text as git prints them; their
    // kinds matter only for a cut diff.
    if (fits) return text;
  }

  // Too big: what changed, file by file, then the smallest whole file diffs the budget holds.
  std::vector<diffcut::ChangedFile> files;
  std::vector<diffcut::RepoCut> repos(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    repos[i].name = names[i];
    std::string out;
    bool over = false;
    // Without rename detection a moved file is a deletion plus an addition, so each record holds a
    // single path, which is the form ParseNumstat splits.
    if (auto err = gitCapped(ctx, repoDirOf(names[i]), {"diff", "--numstat", "-z", "--no-renames", range}, kNumstatCap,
                             &out, &over)) {
      return base::Fail(base::Err("{}: {}", ErrReviewDiff, err));
    }
    auto parsed = diffcut::ParseNumstat(i, out, over, &repos[i].listComplete);
    std::move(parsed.begin(), parsed.end(), std::back_inserter(files));
  }

  const diffcut::Plan plan = diffcut::PlanCut(files, names.size(), budget);
  const std::vector<size_t>& order = plan.order;
  // The summary is paid for first, at most half of the budget, and file diffs share the rest.
  // Repository headers and the cut lines are not counted.
  size_t used = plan.summaryBytes;
  auto diffOf = [&](size_t repo, const std::vector<size_t>& batch, std::string* out, bool* over) {
    std::vector<std::string> args = {"diff", range, "--"};
    // Literal pathspecs keep git from reading a file name as a pattern: "a[1].txt" must match that
    // file and not "a1.txt".
    for (size_t k : batch) args.push_back(":(literal)" + files[k].path);
    return gitCapped(ctx, repoDirOf(names[repo]), args, budget - used, out, over);
  };
  bool spent = false;
  for (size_t pos = 0; pos < order.size() && !spent;) {
    // A batch: the next files of one repository.
    const size_t repo = files[order[pos]].repo;
    std::vector<size_t> batch;
    // The order is by size across all repositories, so neighbours may belong to different ones. A
    // batch stops at the first change of repository, since one git command runs in one checkout,
    // and can therefore be much shorter than kBatchFiles.
    while (pos < order.size() && batch.size() < kBatchFiles && files[order[pos]].repo == repo) {
      batch.push_back(order[pos++]);
    }
    std::string out;
    bool over = false;
    if (auto err = diffOf(repo, batch, &out, &over)) return base::Fail(base::Err("{}: {}", ErrReviewDiff, err));
    // Output of an overflowing batch is cut at an arbitrary byte, so none of it is kept; only
    // whole diffs reach the text.
    if (!over) {
      used += out.size();
      repos[repo].shown += out;
      for (size_t k : batch) files[k].shown = true;
      continue;
    }
    // The batch does not fit as a whole: file by file, up to the first that does not fit.
    for (size_t k : batch) {
      out.clear();
      if (auto err = diffOf(repo, {k}, &out, &over)) return base::Fail(base::Err("{}: {}", ErrReviewDiff, err));
      if (over) {
        // Ends the outer loop too, for every repository. The files still waiting have at least as
        // many changed lines, so they are not tried, even though one with short lines might take
        // fewer bytes.
        spent = true;
        break;
      }
      used += out.size();
      repos[repo].shown += out;
      files[k].shown = true;
    }
  }
  return diffcut::RenderCut(repos, branch, budget, files, plan);
}

}  // namespace corvantis::worker
