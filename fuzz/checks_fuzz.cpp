// A repository's `.corvantis.yml` is outside input: any text yields a list of checks or an
// error naming the file, never a fault, and every check read has a command and a name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "config/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = corvantis::config::ParseChecksFile(text, "r/.corvantis.yml");
  if (!list) {
    FUZZ_CHECK(list.error().Message().starts_with("r/.corvantis.yml: "));
    return 0;
  }
  for (const auto& c : *list) {
    FUZZ_CHECK(!c.Run.empty());
    FUZZ_CHECK(!c.Name.empty());
    FUZZ_CHECK(c.Timeout.Nanoseconds() >= 0);
  }
  return 0;
}
