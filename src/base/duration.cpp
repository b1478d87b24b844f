/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. The parser takes an
 * optional sign, then reads number and unit pairs from the left, turns each into nanoseconds and
 * adds them up, checking the sum against the int64 range after each pair. The formatter goes the
 * other way and trims zeros from the fraction, so text may come back in another form: "1.5h"
 * parses to 5400000000000 ns and prints as "1h30m0s".
 */
#include "base/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvantis::base {

namespace {
Error badDuration(std::string_view orig) { return Err("time: invalid duration {}", Quote(orig)); }
}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(badDuration(orig));
  // Accumulate in long double-free integer arithmetic: whole part * unit + fraction * unit / scale.
  unsigned __int128 total = 0;
  // A negative value may reach 2^63, one more than a positive one. Holding total to this limit
  // after each pair also keeps the 128-bit sum from wrapping.
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(badDuration(orig));
    unsigned __int128 whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > limit) overflow = true;
      ++i;
    }
    bool pre = i > 0;
    unsigned __int128 frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t st = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the eighteenth are skipped, which bounds frac * mult near 3.6e30 for hours
        // and so inside 128 bits.
        if (scale < static_cast<unsigned __int128>(1e18)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > st;
    }
    if (!pre && !post) return Fail(badDuration(orig));
    if (overflow) return Fail(badDuration(orig));
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Err("time: missing unit in duration {}", Quote(orig)));
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Fail(Err("time: unknown unit {} in duration {}", Quote(unit), Quote(orig)));
    // Multiplying before dividing keeps the fraction: "1.5s" gives 1000000000 + 5 * 1000000000 /
    // 10 = 1500000000. What is left below a nanosecond is cut off, so "0.5ns" adds 0.
    unsigned __int128 v = whole * mult + frac * mult / scale;
    total += v;
    if (total > limit) return Fail(badDuration(orig));
    s.remove_prefix(u);
  }
  // Taking 1 off before the cast and again after negating reaches the int64 minimum, whose
  // magnitude 2^63 does not fit in int64_t.
  int64_t r = neg ? -static_cast<int64_t>(total - 1) - 1 : static_cast<int64_t>(total);
  if (neg && total == 0) r = 0;
  return std::chrono::nanoseconds(r);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  auto fracDigits = [](uint64_t v, int prec) {
    // v has prec fractional digits; print trimmed.
    std::string whole = std::to_string(v / static_cast<uint64_t>(std::pow(10, prec)));
    std::string frac;
    uint64_t f = v % static_cast<uint64_t>(std::pow(10, prec));
    if (f != 0) {
      frac = std::to_string(f);
      // to_string drops leading zeros that count here: 1050 ns has whole 1 and f 50, padded to
      // "050" and trimmed to give "1.05".
      frac.insert(0, prec - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      return whole + "." + frac;
    }
    return whole;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = fracDigits(u, 3) + "µs";
    else out = fracDigits(u, 6) + "ms";
  } else {
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = fracDigits(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace corvantis::base
