#pragma once
// The process-wide logger: plain lines "YYYY/MM/DD HH:MM:SS message\n" to one output.
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace corvantis::base {

// A byte sink for log lines (standard error by default; later fanned out to the log capture).
// Write is called from any thread, several at once: an output keeps each call's bytes together.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::string_view data) = 0;
};

std::shared_ptr<LogOutput> StderrOutput();
// Writes each entry to every output in order.
std::shared_ptr<LogOutput> FanOut(std::vector<std::shared_ptr<LogOutput>> outputs);

void SetLogOutput(std::shared_ptr<LogOutput> out);
std::shared_ptr<LogOutput> GetLogOutput();

// Logs one line (a trailing line feed is added when missing). Thread-safe; entries never interleave.
void LogLine(std::string_view message);

template <class... A>
void Log(FormatString<A...> f, A&&... args) {
  LogLine(fmt::format(f.str, std::forward<A>(args)...));
}

// The local-time prefix "YYYY/MM/DD HH:MM:SS ".
std::string LogPrefix();

}  // namespace corvantis::base
