// The configuration loader on arbitrary file content: it yields a valid configuration or an
// error, never a fault. The content is served from an in-memory file so the real loading path
// (read, expand, decode, defaults, overrides, validation) runs unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.h"
#include "config/config.h"

namespace {
int memFile = -1;
std::string memPath;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Overrides from the environment would mask what the file says.
  for (const char* v : {"TG_TOKEN", "TG_CHAT_ID", "TG_API_URL", "OPENCODE_SERVE_URL", "OPENCODE_SERVE_PASSWORD",
                        "GIT_BASE_URL", "GIT_TOKEN", "CORVANTIS_DB", "UPDATE_BASE_URL", "UPDATE_TOKEN"})
    ::unsetenv(v);
  ::setenv("FZ_TOKEN", "123:abc", 1);
  memFile = ::memfd_create("config.yaml", MFD_CLOEXEC);
  if (memFile < 0) std::abort();
  memPath = "/proc/self/fd/" + std::to_string(memFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::ftruncate(memFile, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(memFile, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  auto cfg = corvantis::config::Load(memPath);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(!cfg->Validate());
  FUZZ_CHECK(!cfg->OpenCode.HardTimeout.String().empty());
  return 0;
}
