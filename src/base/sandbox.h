#pragma once
// Landlock confinement of a child process: an allow-list of folder hierarchies (everything else
// of the file system is closed to it), no signals to processes outside it and no connection to
// abstract unix sockets made outside it (kernel ABI 6 and later), no ptrace-style access
// (environment, memory, descriptors) to processes outside it (always, with Landlock).
#include <string>
#include <vector>

#include "base/error.h"

namespace corvantis::base {

// The Landlock ABI version the running kernel offers; 0 when it offers none (or refuses to).
int LandlockABI();

struct SandboxPaths {
  std::vector<std::string> writable;  // read, write, create, remove, execute beneath each
  std::vector<std::string> readable;  // read and execute beneath each
  std::vector<std::string> devices;   // read and write existing files beneath each (/dev)
};

// A ruleset (close-on-exec descriptor) granting what paths names, to be applied to a child with
// ProcessSpec::landlockRuleset. Paths that do not exist are left out.
[[nodiscard]] Result<int> LandlockRuleset(const SandboxPaths& paths);

// What the confinement covers on this kernel, in words for the start log and /status.
std::string LandlockSummary(int abi);

}  // namespace corvantis::base
