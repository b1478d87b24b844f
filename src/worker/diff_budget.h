#pragma once
// The choices of a branch diff cut to a byte budget, apart from git: which changed files the
// summary lists, in which order file diffs are tried, and the text the reviewer gets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::worker::diffcut {

enum class Kind { Text, Lock, Generated, Binary };

struct ChangedFile {
  size_t repo = 0;  // index into the run's repositories
  std::string path;
  uint64_t added = 0, removed = 0;
  Kind kind = Kind::Text;
  bool shown = false;  // its whole diff is in the text
};

// Lock files and generated code say little to a reviewer and can be huge: named only.
Kind KindOf(std::string_view path, bool binary);

// `git diff --numstat -z --no-renames`: "added\tremoved\tpath\0" per file; "-\t-" for binary. An
// entry cut off by the read cap (cut) is dropped; *complete says whether the list is whole.
std::vector<ChangedFile> ParseNumstat(size_t repo, std::string_view out, bool cut, bool* complete);

struct Plan {
  std::vector<bool> listed;      // per file: named in the summary
  std::vector<size_t> unlisted;  // per repository: files the summary had no room for
  std::vector<size_t> order;     // text files whose diffs to try, smallest change first
  size_t summaryBytes = 0;       // what the summary lines take of the budget
};

// The summary gets half of the budget at most, in file order; the diffs are tried smallest first
// by changed lines, ties by repository then path, so that the same change gives the same text.
Plan PlanCut(const std::vector<ChangedFile>& files, size_t repos, size_t budget);

struct RepoCut {
  std::string name;
  bool listComplete = true;  // its file list was read whole
  std::string shown;         // the file diffs that fitted, in the order taken
};

// The text for the reviewer: per repository its header, the summary, the diffs that fitted and a
// line naming what was left out and how to read it.
std::string RenderCut(const std::vector<RepoCut>& repos, const std::string& branch, size_t budget,
                      const std::vector<ChangedFile>& files, const Plan& plan);

// The header of a repository's part of the diff.
std::string DiffHeader(const std::string& name, const std::string& branch);

}  // namespace corvantis::worker::diffcut
