#include "events/log.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace corvantis::events {

void LogWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  std::size_t start = 0;
  if (!buf_.empty()) {
    std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      buf_.append(data);
      return;
    }
    buf_.append(data.substr(0, nl));
    publishLine(buf_);
    buf_.clear();
    start = nl + 1;
  }
  // Whole lines are published straight from the input; only a trailing partial line is kept.
  for (std::size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    publishLine(data.substr(start, nl - start));
  }
  buf_.append(data.substr(start));
}

void LogWriter::publishLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  // The LogLine each subscriber receives carries ClassifyLevel(line); the level is worked out
  // when the line is taken off the queue, so the logging thread only
  // copies the text.
  auto subs = bus_->snapshot();
  if (subs->empty()) return;
  Bus::deliverLine(*subs, line);
}

std::shared_ptr<LogWriter> NewLogWriter(std::shared_ptr<Bus> bus) {
  return std::make_shared<LogWriter>(std::move(bus));
}

bool markers(std::string_view line, std::initializer_list<std::string_view> list) {
  for (std::string_view m : list) {
    if (line.find(m) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kDebug[] = {"debug", "trace"};
constexpr std::string_view kWarning[] = {"warn", "предупреж"};
constexpr std::string_view kError[] = {"error", "ошибк", "failed", "failure", "fatal", "panic"};

// Bytes that begin a marker ("п" and "о" both begin with 0xD0 in UTF-8).
constexpr auto kLead = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("dtwefp\xD0")) t[c] = true;
  return t;
}();

// Looks for a marker starting at low[i]. Raises best (1 debug, 2 warning, 3 error, 4 none)
// and reports whether the debug group, which nothing outranks, was found.
bool markerAt(std::string_view low, std::size_t i, int& best) {
  const std::size_t n = low.size();
  // Every marker is at least four bytes; the second byte rules out most candidates cheaply.
  auto at = [&](std::string_view m) {
    return n - i >= m.size() && low[i + 1] == m[1] && low.compare(i, m.size(), m) == 0;
  };
  switch (low[i]) {
    case 'd':
    case 't':
      return at(kDebug[0]) || at(kDebug[1]);
    case 'w':
      if (at(kWarning[0])) best = 2;
      return false;
    case '\xD0':
      if (at(kWarning[1])) {
        best = 2;
      } else if (best > 3 && at(kError[1])) {
        best = 3;
      }
      return false;
    case 'e':
    case 'f':
    case 'p':
      if (best > 3 && (at(kError[0]) || at(kError[2]) || at(kError[3]) || at(kError[4]) || at(kError[5]))) {
        best = 3;
      }
      return false;
    default:
      return false;
  }
}

// The best marker group anywhere in low, in one pass instead of one search per marker. It runs
// for every captured log line, so 16 bytes at a time are first filtered on each marker's
// first two bytes ("de" "tr" "wa" "er" "fa" "pa", and 0xD0 0xBF / 0xD0 0xBE for "п" / "о").
int markerGroup(std::string_view low) {
  int best = 4;
  const std::size_t n = low.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const char* p = low.data();
  auto pair = [](__m128i a, __m128i b, char x, char y) {
    return _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(x)), _mm_cmpeq_epi8(b, _mm_set1_epi8(y)));
  };
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    __m128i m = _mm_or_si128(pair(a, b, 'd', 'e'), pair(a, b, 't', 'r'));
    m = _mm_or_si128(m, pair(a, b, 'w', 'a'));
    m = _mm_or_si128(m, pair(a, b, 'e', 'r'));
    m = _mm_or_si128(m, pair(a, b, 'f', 'a'));
    m = _mm_or_si128(m, pair(a, b, 'p', 'a'));
    m = _mm_or_si128(m, pair(a, b, '\xD0', '\xBF'));
    m = _mm_or_si128(m, pair(a, b, '\xD0', '\xBE'));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits != 0; bits &= bits - 1) {
      if (markerAt(low, i + static_cast<std::size_t>(__builtin_ctz(bits)), best)) return 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (kLead[static_cast<unsigned char>(low[i])] && markerAt(low, i, best)) return 1;
  }
  return best;
}

}  // namespace

std::string ClassifyLevel(std::string_view line) {
  // Reused per thread: classification runs for every captured line.
  thread_local std::string lowered;
  base::ToLowerInto(line, lowered);
  const int group = markerGroup(lowered);
  if (lowered.capacity() > (1u << 16)) std::string().swap(lowered);
  switch (group) {
    case 1:
      return "debug";
    case 2:
      return "warning";
    case 3:
      return "error";
    default:
      return "info";
  }
}

}  // namespace corvantis::events
