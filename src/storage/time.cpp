/*
 * Converts instants between clock readings, RFC 3339 text and database column values. The
 * constructor and FromUnix both split time into seconds and a nanosecond part kept in [0, 1e9),
 * and String and Time build on that range. ParseRFC3339 checks the text and hands its parts to
 * FromUnix; Scan picks a path by the type of the column value and may go through either. Value
 * gives whole seconds only, so a value written and read back loses its fraction and its zone
 * offset.
 */
#include "storage/time.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/format.h"

namespace corvantis::storage {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanos = 1'000'000'000;

// Rounds down, where C++ division rounds toward zero: -1 / 86400 gives 0 with a remainder and
// unlike signs, so the result becomes -1. Times before 1970 depend on this.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// False when the range runs past the end, so it can be called before the length is known.
bool isDigits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Does no checks of its own: the range must have passed isDigits first.
int num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

SQLiteTime::SQLiteTime(TimePoint tp, seconds offset) {
  int64_t ns = tp.time_since_epoch().count();
  sec_ = floorDiv(ns, kNanos);
  // Never negative, because the seconds were rounded down: -1 ns becomes second -1 plus 999999999
  // ns.
  nsec_ = static_cast<int32_t>(ns - sec_ * kNanos);
  offset_ = static_cast<int32_t>(offset.count());
}

// Carries excess nanoseconds into the seconds: (10, -1) becomes second 9 and 999999999 ns. The
// offset is only kept for display and does not move the instant.
SQLiteTime SQLiteTime::FromUnix(int64_t sec, int64_t nsec, seconds offset) {
  SQLiteTime t;
  t.sec_ = sec + floorDiv(nsec, kNanos);
  t.nsec_ = static_cast<int32_t>(nsec - floorDiv(nsec, kNanos) * kNanos);
  t.offset_ = static_cast<int32_t>(offset.count());
  return t;
}

TimePoint SQLiteTime::Time() const {
  // One second short of the int64 limit, so adding the nanosecond part after the multiplication
  // cannot overflow.
  constexpr int64_t maxSec = std::numeric_limits<int64_t>::max() / kNanos - 1;
  if (sec_ < -maxSec) return TimePoint::min();
  if (sec_ > maxSec) return TimePoint::max();
  return TimePoint(nanoseconds(sec_ * kNanos + nsec_));
}

// Ignores the offset, unlike operator==, which compares it too.
bool SQLiteTime::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

std::string SQLiteTime::String() const {
  int64_t local = sec_ + offset_;
  // Rounding down keeps the time of day positive before 1970: local second -1 is day -1, second
  // 86399, or 23:59:59.
  int64_t dayNum = floorDiv(local, 86400);
  int64_t secOfDay = local - dayNum * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{days{dayNum}}};
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    // Padded to nine digits, then stripped of trailing zeros: 500000000 gives ".5". The strip ends
    // at a digit because the value is not zero.
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the digits: -19800 becomes "-05:30". Seconds within an offset
    // are not shown.
    int off = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

base::Result<SQLiteTime> ParseRFC3339(std::string_view s) {
  auto bad = [&](const char* why) {
    return base::Fail(base::Err("parsing time {} as RFC 3339: {}", base::Quote(s), why));
  };
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (!isDigits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !isDigits(s, 5, 2) || s[7] != '-' ||
      !isDigits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !isDigits(s, 11, 2) || s[13] != ':' ||
      !isDigits(s, 14, 2) || s[16] != ':' || !isDigits(s, 17, 2)) {
    return bad("bad layout");
  }
  int year = num(s, 0, 4), month = num(s, 5, 2), day = num(s, 8, 2);
  int hour = num(s, 11, 2), minute = num(s, 14, 2), second = num(s, 17, 2);
  if (month < 1 || month > 12) return bad("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // Knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return bad("second out of range");

  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0) return bad("empty fraction");
    int64_t scale = kNanos;
    // Digits past the ninth are accepted but dropped, without rounding; ".5" adds 5 * 100000000.
    for (size_t k = 0; k < n && k < 9; ++k) {
      scale /= 10;
      nsec += (s[start + k] - '0') * scale;
    }
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The colon's position is checked against the length before it is read.
    if (!isDigits(s, i + 1, 2) || i + 3 >= s.size() || s[i + 3] != ':' || !isDigits(s, i + 4, 2)) {
      return bad("bad zone offset");
    }
    int oh = num(s, i + 1, 2), om = num(s, i + 4, 2);
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad("missing zone offset");
  }
  if (i != s.size()) return bad("extra text after the zone");

  int64_t dayNum = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The fields are local time, so the offset is taken away: 12:00:00+02:00 is 10:00:00Z.
  int64_t sec = dayNum * 86400 + hour * 3600 + minute * 60 + second - offset;
  return SQLiteTime::FromUnix(sec, nsec, seconds{offset});
}

// NULL gives the zero time. Every error returns before the assignment, so a failed read leaves the
// old value in place.
base::Error SQLiteTime::Scan(const DBValue& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    *this = SQLiteTime{};
    return {};
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    *this = FromUnix(*i);
    return {};
  }
  if (const auto* d = std::get_if<double>(&v)) {
    // Cuts toward zero, not down: -1.5 reads as second -1.
    double whole = std::trunc(*d);
    // Beyond the int64 range a real has no whole-second reading.
    if (!std::isfinite(whole) || whole < -9.2e18 || whole > 9.2e18) {
      return base::Err("cannot scan {} as SQLiteTime", "float64");
    }
    *this = FromUnix(static_cast<int64_t>(whole));
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    auto t = ParseRFC3339(*s);
    if (!t) return base::Err("parse time {}: {}", base::Quote(*s), t.error());
    *this = *t;
    return {};
  }
  // Only a blob is left by this point.
  return base::Err("cannot scan {} as SQLiteTime", "[]uint8");
}

base::Error NullSQLiteTime::Scan(const DBValue& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    Valid = false;
    return {};
  }
  Valid = true;
  return Time.Scan(v);
}

DBValue NullSQLiteTime::Value() const {
  if (!Valid) return std::monostate{};
  return Time.Value();
}

// The cast gives the nanosecond type the constructor takes, whatever the system clock's own tick
// is.
SQLiteTime Now() {
  auto now = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  return SQLiteTime(now);
}

}  // namespace corvantis::storage
