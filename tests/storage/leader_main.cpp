// A process that leads: takes the leader lock of the store named by its argument, prints
// "leading" and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "storage/leader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: leader STORE\n");
    return 2;
  }
  corvantis::storage::LeaderLock lock(argv[1], corvantis::storage::kTelegramLeaderKey);
  auto lead = lock.Acquire(corvantis::base::Background());
  if (!lead) {
    std::fprintf(stderr, "%s\n", lead.error().Message().c_str());
    return 1;
  }
  std::printf("leading\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
