#include "app/window_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/defer.h"
#include "base/format.h"
#include "ui/module.h"

// The library's bytes, linked in at build time (desktop/window_image.S). An update replaces the
// executable alone; a library beside it would be left from the build before.
extern "C" const unsigned char corvantis_window_image[];
extern "C" const unsigned char corvantis_window_image_end[];

namespace corvantis::app {

namespace {

constexpr char kNoModule[] = "ui: модуль окна не загрузить: {}; запустите с -noui, чтобы работать без окна";

}  // namespace

base::Result<ui::WindowFactory> LoadWindowModule() {
  const unsigned char* image = corvantis_window_image;
  const size_t size = static_cast<size_t>(corvantis_window_image_end - corvantis_window_image);
  // The loader wants a file: one in memory, gone with the process, that nobody else can swap.
  const int fd = ::memfd_create("corvantis-window", MFD_CLOEXEC);
  if (fd < 0) return base::Fail(base::Err(kNoModule, std::string("memfd_create: ") + std::strerror(errno)));
  base::Defer closer([fd] { ::close(fd); });
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, image + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Err(kNoModule, std::string("memfd write: ") + std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  // Read once; their pages go back to the program file (whole pages inside the image only).
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(image) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(image + size) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);

  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Never closed: the toolkit keeps threads and handlers of its own until the process ends.
  // RTLD_NOW: a toolkit that does not fit fails here, not at the window's first call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return base::Fail(base::Err(kNoModule, why ? std::string(why) : path));
  }
  auto entry = reinterpret_cast<ui::WindowModuleEntry>(::dlsym(lib, ui::kWindowModuleEntry));
  if (!entry) return base::Fail(base::Err(kNoModule, std::string("нет функции ") + ui::kWindowModuleEntry));
  ui::WindowFactory factory;
  entry(&factory);
  if (!factory) return base::Fail(base::Err(kNoModule, "пустая фабрика окна"));
  return factory;
}

}  // namespace corvantis::app
