#pragma once
// A fresh directory under the system temp dir, removed with everything in it at the end.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvantis::testutil {

class TempDir {
 public:
  // keepEnv names an environment variable: when it is set, the directory stays for a look
  // after the run and its path is printed.
  explicit TempDir(const std::string& tag = "test", const char* keepEnv = nullptr) : keepEnv_(keepEnv) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("corvantis-" + tag + "-XXXXXX")).string();
    // A fresh name of our own; never an existing path someone else made.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    if (keepEnv_ && std::getenv(keepEnv_)) {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string String() const { return path_.string(); }
  // Writes a file under the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream((path_ / name).string(), std::ios::binary) << content;
    return (path_ / name).string();
  }
  // The subdirectory name, created when missing.
  std::string Sub(const std::string& name) const {
    std::filesystem::create_directories(path_ / name);
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
  const char* keepEnv_;
};

}  // namespace corvantis::testutil
