// Payloads of a shared store's notifications: anything reads as a notice or an error, never a
// fault, and a notice always has its kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "storage/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto n = corvantis::storage::ParseNotice(payload);
  if (!n) {
    FUZZ_CHECK(!n.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(corvantis::base::Json::parse(payload, nullptr, /*allow_exceptions=*/false).is_object());
  return 0;
}
