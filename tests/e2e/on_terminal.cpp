// on_terminal UID GID PROGRAM [ARG…]
//
// Runs PROGRAM the way a user's shell would: on a new pseudo-terminal that is its controlling
// terminal (it leads a session of its own and has the terminal as stdin, stdout and stderr), the
// terminal handed to UID:GID like a login hands it to the user. What appears on the terminal is
// copied to our stdout. TERM, INT, HUP and QUIT go on to PROGRAM. Once PROGRAM has ended, input
// that was put into the terminal and nobody read (what the shell would run next) is reported on
// one line, "on_terminal: unread input: <bytes>" or "on_terminal: no unread input", and we exit
// with PROGRAM's status (128 + the signal when a signal ended it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void copyOut(int master) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return;
    if (::write(STDOUT_FILENO, buf, static_cast<size_t>(n)) < 0) return;
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "on_terminal: %s: %s\n", what, std::strerror(errno));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: on_terminal UID GID PROGRAM [ARG...]\n");
    return 125;
  }
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail("pseudo-terminal");
  const std::string slavePath = ::ptsname(master);
  // Ours, kept open to read what nobody else read.
  int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(slavePath.c_str());
  if (::fchown(slave, uid, gid) != 0 || ::fchmod(slave, 0620) != 0) return fail("hand the terminal over");

  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&sigs, s);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);

  pid_t child = ::fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &sigs, nullptr);
    if (::setsid() < 0) _exit(fail("setsid"));
    int tty = ::open(slavePath.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) _exit(fail("controlling terminal"));
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(tty, fd);
    if (tty > STDERR_FILENO) ::close(tty);
    ::execvp(argv[3], argv + 3);
    _exit(fail(argv[3]));
  }

  int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) return fail("signalfd");
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  int status = 0;
  for (bool running = true; running;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    if (fds[0].revents & POLLIN) copyOut(master);
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si{};
      if (::read(sfd, &si, sizeof si) != sizeof si) continue;
      if (si.ssi_signo != SIGCHLD) {
        ::kill(child, static_cast<int>(si.ssi_signo));
      } else if (::waitpid(child, &status, WNOHANG) == child) {
        running = false;
      }
    }
  }
  copyOut(master);

  // Non-canonical, so that a line not yet ended is readable too.
  termios t{};
  ::tcgetattr(slave, &t);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(slave, TCSANOW, &t);
  std::string unread;
  char buf[1024];
  for (ssize_t n; (n = ::read(slave, buf, sizeof buf)) > 0;) unread.append(buf, static_cast<size_t>(n));
  if (unread.empty()) {
    std::printf("\non_terminal: no unread input\n");
  } else {
    std::string shown;
    for (unsigned char c : unread) shown += c == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(c));
    std::printf("\non_terminal: unread input: %s\n", shown.c_str());
  }
  std::fflush(stdout);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
