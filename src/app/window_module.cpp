#include "app/window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "ui/module.h"

namespace corvantis::app {

namespace {

constexpr char kNoModule[] = "ui: модуль окна не загрузить: {}; запустите с -noui, чтобы работать без окна";

}  // namespace

base::Result<ui::WindowFactory> LoadWindowModule(const std::string& buildID) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return base::Fail(base::Err(kNoModule, std::string(ui::kWindowModuleFile) + ": не найти свою программу: " + ec.message()));
  }
  const std::string path = (exe.parent_path() / ui::kWindowModuleFile).string();
  // Never closed: the toolkit keeps threads and handlers of its own until the process ends.
  // RTLD_NOW: a library that does not fit this program fails here, not at its first call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    // The loader's text names the file.
    return base::Fail(base::Err(kNoModule, why ? std::string(why) : path));
  }
  auto build = reinterpret_cast<ui::WindowModuleBuild>(::dlsym(lib, ui::kWindowModuleBuild));
  if (!build) return base::Fail(base::Err(kNoModule, path + ": нет функции " + ui::kWindowModuleBuild));
  if (const std::string theirs = build(); theirs != buildID) {
    return base::Fail(
        base::Err(kNoModule, base::Format("{}: он от сборки \"{}\", программа — \"{}\"", path, theirs, buildID)));
  }
  auto entry = reinterpret_cast<ui::WindowModuleEntry>(::dlsym(lib, ui::kWindowModuleEntry));
  if (!entry) return base::Fail(base::Err(kNoModule, path + ": нет функции " + ui::kWindowModuleEntry));
  ui::WindowFactory factory;
  entry(&factory);
  if (!factory) return base::Fail(base::Err(kNoModule, path + ": пустая фабрика окна"));
  return factory;
}

}  // namespace corvantis::app
