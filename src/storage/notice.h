#pragma once
// What a shared (PostgreSQL) store tells its listeners after a write committed: one notification per change on one
// channel, sent by the store's triggers.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::storage {

// The channel every process listens on.
inline constexpr char kNoticeChannel[] = "corvantis_events";

struct Notice {
  // "created", "updated", "deleted", "status", "history", "trace" or "outbox".
  std::string Kind{};
  int64_t TaskID = 0;
  // The writing store's Origin(); empty for a write from outside the program.
  std::string Origin{};
  std::string From{}, To{};       // status
  int64_t HistoryID = 0;          // history
  std::string Role{};             // history
  std::string Agent{}, Status{};  // trace
};

// Reads a notification's payload. Refuses anything but a JSON object with a text "k" and an integer "t"; unknown
// members are ignored, as is a kind this program does not know (the caller skips it).
[[nodiscard]] base::Result<Notice> ParseNotice(std::string_view payload);

}  // namespace corvantis::storage
