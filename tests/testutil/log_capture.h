#pragma once
// Collects what the process-wide logger writes, for tests that assert on log lines.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace corvantis::testutil {

class LogCapture : public base::LogOutput {
 public:
  // A capture installed as the logger's output; Restore puts the previous output back.
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    c->prev_ = base::GetLogOutput();
    base::SetLogOutput(c);
    return c;
  }
  void Restore() {
    if (prev_) base::SetLogOutput(prev_);
  }

  void Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::string t = Text();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(t.substr(start, nl - start));
    return out;
  }
  size_t Count(const std::string& needle) const {
    auto t = Text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::shared_ptr<base::LogOutput> prev_;
};

// An output that drops everything: for runner progress lines and log lines a test ignores.
class DiscardLog : public base::LogOutput {
 public:
  void Write(std::string_view) override {}
};

}  // namespace corvantis::testutil
