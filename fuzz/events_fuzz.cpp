// The agent server's event streams are outside input: any bytes, cut anywhere, must frame and
// decode without fault, the same events whichever way the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "opencode/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvantis::opencode::ParseAgentEvent;
  using corvantis::opencode::SSEParser;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr size_t kMax = 4096;

  auto decode = [](std::string_view d) {
    if (auto ev = ParseAgentEvent(d)) {
      // Figures are never negative, whatever the server wrote.
      if (ev->Usage) FUZZ_CHECK(ev->Usage->Input >= 0 && ev->Usage->Output >= 0 && ev->Usage->Cost >= 0);
      if (ev->EndsTurn()) FUZZ_CHECK(ev->Type.rfind("session.next.step.", 0) == 0);
    }
  };

  // Whole, then in chunks of a size the input picks.
  std::string whole, chunked;
  SSEParser a(kMax), b(kMax);
  a.Feed(bytes, [&](std::string_view d) {
    FUZZ_CHECK(d.size() <= kMax);
    decode(d);
    whole.append(d).push_back('\0');
  });
  const size_t step = size > 0 ? 1 + data[0] % 7 : 1;
  for (size_t i = 0; i < size; i += step) {
    b.Feed(bytes.substr(i, step), [&](std::string_view d) { chunked.append(d).push_back('\0'); });
  }
  FUZZ_CHECK(whole == chunked);

  decode(bytes);
  return 0;
}
