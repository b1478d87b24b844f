#pragma once
// Points in time as the store keeps them: whole Unix seconds in INTEGER columns, read back from
// whatever a column holds (integer, real, RFC 3339 text or NULL).
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "base/error.h"

namespace corvantis::storage {

// One column value as SQLite hands it over.
struct Blob {
  std::string bytes;
};
using DBValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant with the zone offset it was read or made in; full sub-second precision in memory.
// The default value is the zero time (0001-01-01T00:00:00Z).
class SQLiteTime {
 public:
  SQLiteTime() = default;
  explicit SQLiteTime(TimePoint tp, std::chrono::seconds offset = std::chrono::seconds{0});
  // sec seconds and nsec nanoseconds after the Unix epoch (nsec may be outside [0, 1e9)).
  static SQLiteTime FromUnix(int64_t sec, int64_t nsec = 0, std::chrono::seconds offset = std::chrono::seconds{0});

  // The plain time value. Instants outside the range of TimePoint (the zero time among them)
  // clamp to its min or max.
  TimePoint Time() const;
  // Whole seconds since the Unix epoch, rounded down; what the store writes.
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  std::chrono::seconds Offset() const { return std::chrono::seconds{offset_}; }
  bool IsZero() const;
  // RFC 3339 in the value's own zone, with the fraction when non-zero ("Z" for UTC).
  std::string String() const;

  // Reads one column value (see the store's rules for each storage class).
  [[nodiscard]] base::Error Scan(const DBValue& v);
  // The value written to the database.
  int64_t Value() const { return sec_; }

  friend bool operator==(const SQLiteTime& a, const SQLiteTime& b) = default;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC
};

// An optional SQLiteTime; NULL in the database when not Valid.
struct NullSQLiteTime {
  SQLiteTime Time;
  bool Valid = false;

  // NULL leaves Time as it was and clears Valid; anything else sets Valid and reads Time.
  [[nodiscard]] base::Error Scan(const DBValue& v);
  DBValue Value() const;
  friend bool operator==(const NullSQLiteTime& a, const NullSQLiteTime& b) = default;
};

// The current time in UTC. Every time the store writes comes from here.
SQLiteTime Now();

// Parses an RFC 3339 timestamp ("2024-05-01T10:00:00Z", "2024-05-01T12:00:00.5+02:00").
[[nodiscard]] base::Result<SQLiteTime> ParseRFC3339(std::string_view text);

}  // namespace corvantis::storage
