#pragma once
// Internal: waiting on a connection's socket until it is readable, a time passes or a context
// ends, without spinning.
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/context.h"

namespace corvantis::storage {

enum class Woke { Readable, Timeout, Done, Failed };

// An eventfd written once when ctx ends.
class DoneFd {
 public:
  explicit DoneFd(const base::ContextPtr& ctx) : ctx_(ctx), fd_(std::make_shared<Fd>()) {
    if (fd_->fd >= 0) {
      // The callback shares the descriptor: a cancel running it on another thread while this
      // ends (RemoveOnDone does not wait for it) must not write into a closed or reused one.
      reg_ = ctx_->OnDone([fd = fd_] {
        uint64_t one = 1;
        (void)!::write(fd->fd, &one, sizeof one);
      });
    }
  }
  ~DoneFd() {
    if (reg_) ctx_->RemoveOnDone(reg_);
  }
  DoneFd(const DoneFd&) = delete;
  DoneFd& operator=(const DoneFd&) = delete;

  // Waits for sock (may be -1: only the time or the end), at most timeout.
  Woke Wait(int sock, std::chrono::milliseconds timeout) const {
    if (ctx_->Done()) return Woke::Done;
    if (fd_->fd < 0) return ctx_->SleepFor(timeout) ? Woke::Timeout : Woke::Done;
    pollfd fds[2] = {{fd_->fd, POLLIN, 0}, {sock, POLLIN, 0}};
    int n = ::poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (ctx_->Done() || (n > 0 && fds[0].revents)) return Woke::Done;
    if (n == 0 || (n < 0 && errno == EINTR)) return Woke::Timeout;
    if (n < 0) return Woke::Failed;
    return Woke::Readable;  // POLLHUP and POLLERR too: reading tells what happened
  }

 private:
  struct Fd {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  base::ContextPtr ctx_;
  std::shared_ptr<Fd> fd_;
  uint64_t reg_ = 0;
};

}  // namespace corvantis::storage
