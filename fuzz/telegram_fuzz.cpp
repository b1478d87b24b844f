// getUpdates answers from the Bot API: any body decodes to updates or an error, never a fault,
// and an update that cannot be read is marked so without costing the others their place.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "telegram/telegram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto updates = corvantis::telegram::DecodeUpdates(body);
  if (!updates) {
    FUZZ_CHECK(!updates.error().Message().empty());
    return 0;
  }
  for (const auto& u : *updates) {
    if (u.unreadable) FUZZ_CHECK(!u.message.has_value());
    if (!u.hasID) FUZZ_CHECK(static_cast<bool>(u.unreadable));
  }
  auto j = corvantis::base::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(j.is_object());
  if (auto it = j.find("result"); it != j.end() && it->is_array()) FUZZ_CHECK(updates->size() == it->size());
  return 0;
}
