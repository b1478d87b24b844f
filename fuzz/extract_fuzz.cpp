// Agent replies are free text: the JSON object, verdict and fence extraction take anything
// without fault and keep their promises about the shape of what they return.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "opencode/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto j = corvantis::opencode::ExtractJSON(text)) FUZZ_CHECK(j->is_object());

  // Both return a trimmed piece of the input (the verdict may also be a JSON-decoded string).
  std::string fence = corvantis::opencode::stripFence(text);
  FUZZ_CHECK(fence.size() <= text.size());
  FUZZ_CHECK(text.find(fence) != std::string_view::npos);

  // Pieces of the input, unescaped: never longer than it.
  size_t partial = 0;
  for (const auto& s : corvantis::opencode::PartialStrings(text, "questions")) partial += s.size();
  FUZZ_CHECK(partial <= text.size());

  std::string verdict = corvantis::opencode::ExtractVerdict(text);
  if (text.find('{') == std::string_view::npos) FUZZ_CHECK(text.find(verdict) != std::string_view::npos);
  return 0;
}
