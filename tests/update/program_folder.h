#pragma once
// Downloads land beside the running executable; in the updater's tests that is the test
// program's own folder. Its updater files are cleared before and after each test.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace corvantis::update::testing {

// The names of dir's updater files (".corvantis.…"), sorted.
inline std::vector<std::string> UpdaterFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".corvantis.")) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ProgramFolder {
 public:
  ProgramFolder() { clear(); }
  ~ProgramFolder() { clear(); }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& Path() const { return dir_; }
  std::vector<std::string> Files() const { return UpdaterFiles(dir_); }

 private:
  void clear() const {
    std::error_code ec;
    for (const auto& n : UpdaterFiles(dir_)) std::filesystem::remove_all(dir_ / n, ec);
  }

  const std::filesystem::path dir_ = std::filesystem::read_symlink("/proc/self/exe").parent_path();
};

}  // namespace corvantis::update::testing
