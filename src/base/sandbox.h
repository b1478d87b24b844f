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
// ProcessOptions::landlockRuleset. Paths that do not exist are left out; any other path that cannot
// be opened fails it (a rule left out silently would be a hole or a broken server, never news).
[[nodiscard]] Result<int> LandlockRuleset(const SandboxPaths& paths);

// A ruleset that governs no file access, so that a child under it can still mount (bubblewrap
// builds its view under it): TCP bind only on port (ABI 4), and no signal to and no abstract
// unix socket made outside its domain (ABI 6). -1 when the kernel offers neither. A port below
// 0 leaves binding free and sets only the scopes.
[[nodiscard]] Result<int> LandlockNetRuleset(int port);

// What the confinement covers on this kernel, in words for the start log and /status.
std::string LandlockSummary(int abi);
// What LandlockNetRuleset adds on this kernel, in words; empty when nothing.
std::string LandlockNetSummary(int abi);

// What a child sees in namespaces of its own (bubblewrap): a read-only empty root holding only
// these, each at the same path as outside, plus a private /tmp, a minimal /dev and its own /proc.
struct NamespaceView {
  std::vector<std::string> system;    // read-only when present (symbolic links kept as links)
  std::vector<std::string> readOnly;  // read-only; must exist
  std::vector<std::string> writable;  // read-write; must exist
  std::vector<std::pair<std::string, std::string>> readOnlyAt;  // source file -> path inside
  std::vector<std::pair<std::string, std::string>> writableAt;  // source folder -> path inside
  std::string dir;                    // working directory inside
};

// bubblewrap's arguments (up to and including "--") for view: own user, PID, IPC and UTS
// namespaces, the network shared, no capability inside, no terminal, gone with its parent.
std::vector<std::string> BwrapArgs(const NamespaceView& view);

// The bubblewrap program, checked once by building a small view and running a program in it;
// the error says why it cannot be used (not installed, no user namespaces…).
[[nodiscard]] Result<std::string> FindBubblewrap();

}  // namespace corvantis::base
