// Duration text: parsing never misbehaves, and every parsed value survives a round trip
// through its compact text form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/duration.h"
#include "check.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto d = corvantis::base::ParseDuration(text);
  auto cd = corvantis::config::Duration::Parse(text);
  FUZZ_CHECK(d.has_value() == cd.has_value());
  if (!d) {
    FUZZ_CHECK(!d.error().Message().empty());
    FUZZ_CHECK(corvantis::base::Is(cd.error(), corvantis::config::ErrInvalidFormat));
    return 0;
  }
  FUZZ_CHECK(cd->Duration() == *d);

  std::string shown = corvantis::base::FormatDuration(*d);
  auto back = corvantis::base::ParseDuration(shown);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *d);
  FUZZ_CHECK(cd->String() == shown);
  return 0;
}
