#include "events/log.h"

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
  // Nobody listens when there is no window: skip the classification and the copy.
  if (bus_->SubscribersCount() == 0) return;
  bus_->Publish(LogLine{ClassifyLevel(line), std::string(line)});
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

std::string ClassifyLevel(std::string_view line) {
  // Reused per thread: classification runs for every captured line.
  thread_local std::string lowered;
  LowerCaseInto(line, lowered);
  std::string level;
  if (markers(lowered, {"debug", "trace"})) {
    level = "debug";
  } else if (markers(lowered, {"warn", "предупреж"})) {
    level = "warning";
  } else if (markers(lowered, {"error", "ошибк", "failed", "failure", "fatal", "panic"})) {
    level = "error";
  } else {
    level = "info";
  }
  if (lowered.capacity() > (1u << 16)) std::string().swap(lowered);
  return level;
}

}  // namespace corvantis::events
