#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace corvantis::base {

namespace {

class StderrSink : public LogOutput {
 public:
  void Write(std::string_view data) override {
    // A long line goes out in several writes; its own lock keeps lines whole.
    std::lock_guard lk(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(2, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

class FanOutSink : public LogOutput {
 public:
  explicit FanOutSink(std::vector<std::shared_ptr<LogOutput>> outs) : outs_(std::move(outs)) {}
  void Write(std::string_view data) override {
    for (auto& o : outs_) o->Write(data);
  }

 private:
  std::vector<std::shared_ptr<LogOutput>> outs_;
};

std::mutex& logMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::shared_ptr<LogOutput>& output() {
  static auto* o = new std::shared_ptr<LogOutput>(StderrOutput());
  return *o;
}

}  // namespace

std::shared_ptr<LogOutput> StderrOutput() {
  static auto s = std::make_shared<StderrSink>();
  return s;
}

std::shared_ptr<LogOutput> FanOut(std::vector<std::shared_ptr<LogOutput>> outputs) {
  return std::make_shared<FanOutSink>(std::move(outputs));
}

void SetLogOutput(std::shared_ptr<LogOutput> out) {
  std::lock_guard lk(logMu());
  output() = out ? std::move(out) : StderrOutput();
}

std::shared_ptr<LogOutput> GetLogOutput() {
  std::lock_guard lk(logMu());
  return output();
}

std::string LogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  // The outputs are called outside the lock: one that blocks or logs itself holds up nobody
  // else's line. Each output keeps its own lines whole.
  GetLogOutput()->Write(line);
}

}  // namespace corvantis::base
