#pragma once
// Log capture: every complete line the process logger writes becomes a LogLine on the log bus,
// with a level guessed from its wording (the logger itself has no levels).
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "events/bus.h"

namespace corvantis::events {

// A logger output that splits what it receives into lines and publishes each non-empty one.
// Bytes after the last line feed wait for the rest of their line.
class LogWriter : public base::LogOutput {
 public:
  explicit LogWriter(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  // Takes every byte; never fails. Lines of one write are published in order, and writes
  // take turns, so lines of two writes never interleave.
  void Write(std::string_view data) override;

 private:
  void publishLine(std::string_view line);

  std::shared_ptr<Bus> bus_;
  std::mutex mu_;
  std::string buf_;
};

std::shared_ptr<LogWriter> NewLogWriter(std::shared_ptr<Bus> bus);

// "debug", "warning", "error" or "info", from the first marker group that occurs in the
// lower-cased line: debug/trace, then warn/предупреж, then error/ошибк/failed/failure/fatal/panic.
std::string ClassifyLevel(std::string_view line);

// Whether any of list occurs in line as a substring.
bool markers(std::string_view line, std::initializer_list<std::string_view> list);

}  // namespace corvantis::events
