#pragma once
// Internal: waiting on a connection's socket until it is readable, a time passes or a context
// ends, without spinning.
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "base/context.h"

namespace corvantis::storage {

enum class Woke { Readable, Timeout, Done, Failed };

// An eventfd written once when ctx ends.
class DoneFd {
 public:
  explicit DoneFd(const base::ContextPtr& ctx) : ctx_(ctx), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      reg_ = ctx_->OnDone([fd = fd_] {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  ~DoneFd() {
    // Waits out a cancel writing it on another thread, so the close never races that write.
    if (reg_) ctx_->RemoveOnDone(reg_);
    if (fd_ >= 0) ::close(fd_);
  }
  DoneFd(const DoneFd&) = delete;
  DoneFd& operator=(const DoneFd&) = delete;

  // Waits for sock (may be -1: only the time or the end), at most timeout.
  Woke Wait(int sock, std::chrono::milliseconds timeout) const {
    if (ctx_->Done()) return Woke::Done;
    if (fd_ < 0) return ctx_->SleepFor(timeout) ? Woke::Timeout : Woke::Done;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {sock, POLLIN, 0}};
    int n = ::poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (ctx_->Done() || (n > 0 && fds[0].revents)) return Woke::Done;
    if (n == 0 || (n < 0 && errno == EINTR)) return Woke::Timeout;
    if (n < 0) return Woke::Failed;
    return Woke::Readable;  // POLLHUP and POLLERR too: reading tells what happened
  }

 private:
  base::ContextPtr ctx_;
  int fd_;
  uint64_t reg_ = 0;
};

}  // namespace corvantis::storage
