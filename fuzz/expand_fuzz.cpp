// Environment references in configuration text: any input expands without fault, text without
// a '$' is left as it is, and references to known variables give their values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "config/expand.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("FZ", "value", 1);
  ::setenv("FZ_EMPTY", "", 1);
  ::setenv("FZ_ODD", "a}b${FZ}:-c $", 1);
  ::setenv("1", "one", 1);
  ::unsetenv("FZ_UNSET");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string out = corvantis::config::expandEnvRefs(text);
  if (text.find('$') == std::string_view::npos) FUZZ_CHECK(out == text);

  // The input as a single reference: a lookup never fails, and a fallback stands in only for a
  // variable that is unset or empty.
  std::string looked = corvantis::config::envLookup(text);
  if (auto pos = text.find(":-"); pos != std::string_view::npos && text.substr(0, pos) == "FZ_UNSET")
    FUZZ_CHECK(looked == text.substr(pos + 2));
  if (text.find('\0') == std::string_view::npos) {
    // Wrapped in ${...} with a fallback of its own, an unknown name expands to that fallback.
    std::string name(text.substr(0, text.find_first_of("}:")));
    const char* env = std::getenv(name.c_str());
    std::string ref = "<${" + name + ":-fb}>";
    std::string want = "<" + std::string(env && *env ? env : "fb") + ">";
    FUZZ_CHECK(corvantis::config::expandEnvRefs(ref) == want);
  }
  return 0;
}
