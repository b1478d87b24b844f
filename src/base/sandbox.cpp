#include "base/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace corvantis::base {

namespace {

// The distribution's headers may predate the newer rights and scopes; the values are the
// kernel's own and never change.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kMakeAndRemove = (1ULL << 13) - 1 - kExecute - kWriteFile - kReadFile - kReadDir;
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;        // ABI 6
// Rights that mean something on a file (the rest only on a folder).
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

struct RulesetAttr {
  uint64_t handledFs;
  uint64_t handledNet;
  uint64_t scoped;
};

struct PathBeneath {
  uint64_t allowed;
  int32_t parentFd;
} __attribute__((packed));

uint64_t handledFor(int abi) {
  uint64_t fs = kExecute | kWriteFile | kReadFile | kReadDir | kMakeAndRemove;
  if (abi >= 2) fs |= kRefer;
  if (abi >= 3) fs |= kTruncate;
  if (abi >= 5) fs |= kIoctlDev;
  return fs;
}

Error addRule(int ruleset, const std::string& path, uint64_t allowed) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : Err("{}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) allowed &= kFileRights;
  PathBeneath rule{allowed, fd};
  long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Err("landlock rule {}: {}", path, std::strerror(e));
  return {};
}

}  // namespace

int LandlockABI() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

Result<int> LandlockRuleset(const SandboxPaths& paths) {
  const int abi = LandlockABI();
  if (abi < 1) return Fail(Err("landlock: ядро его не предоставляет ({})", std::strerror(errno)));
  const uint64_t handled = handledFor(abi);
  RulesetAttr attr{handled, 0, abi >= 6 ? kScopeAbstractUnix | kScopeSignal : 0};
  const size_t size = abi >= 6 ? sizeof attr : offsetof(RulesetAttr, handledNet);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return Fail(Err("landlock: {}", std::strerror(errno)));
  const int ruleset = static_cast<int>(fd);
  const uint64_t read = kExecute | kReadFile | kReadDir;
  const uint64_t device = (kReadFile | kWriteFile | kReadDir | kTruncate | kIoctlDev) & handled;
  auto fail = [&](Error err) {
    ::close(ruleset);
    return Fail(err);
  };
  for (const auto& p : paths.writable)
    if (auto err = addRule(ruleset, p, handled)) return fail(err);
  for (const auto& p : paths.readable)
    if (auto err = addRule(ruleset, p, read)) return fail(err);
  for (const auto& p : paths.devices)
    if (auto err = addRule(ruleset, p, device)) return fail(err);
  return ruleset;
}

std::string LandlockSummary(int abi) {
  if (abi < 1) return "без изоляции";
  return Format("landlock ABI {}: файлы — только рабочий каталог, свои каталоги сервера и системные{}", abi,
                abi >= 6 ? "; сигналы и абстрактные сокеты — только внутри" : "; сигналы не ограничены (ABI < 6)");
}

}  // namespace corvantis::base
