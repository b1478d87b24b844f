/*
 * Prepares the confinement of a child process in two ways: Landlock rulesets handed out as
 * descriptors, and a bubblewrap command line that builds a namespace view. Both ruleset functions
 * first ask LandlockABI what the kernel knows and fit rights, scopes and structure size to the
 * answer. A finished ruleset belongs to the caller; one that fails halfway is closed here.
 * BwrapArgs turns a view into an argument list whose order decides which mount covers which, and
 * FindBubblewrap tries such a list on a real program.
 */
#include "base/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <tuple>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"

namespace corvantis::base {

namespace {

// The distribution's headers may predate the newer rights and scopes; the values are the
// kernel's own and never change.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
// Bits 4 to 12: all thirteen rights of ABI 1 make 8191, less 15 for the four named above, leaves
// 8176.
constexpr uint64_t kMakeAndRemove = (1ULL << 13) - 1 - kExecute - kWriteFile - kReadFile - kReadDir;
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kNetBindTCP = 1ULL << 0;         // ABI 4
constexpr int kRuleNetPort = 2;                     // ABI 4
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;        // ABI 6
// Rights that mean something on a file (the rest only on a folder).
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Laid out as the kernel reads it, with later additions at the end, so a caller can pass a shorter
// size that stops before the fields an older ABI lacks.
struct RulesetAttr {
  uint64_t handledFs;
  uint64_t handledNet;
  uint64_t scoped;
};

struct NetPort {
  uint64_t allowed;
  uint64_t port;
} __attribute__((packed));

// Packed to 12 bytes, as the kernel's own structure is.
struct PathBeneath {
  uint64_t allowed;
  int32_t parentFd;
} __attribute__((packed));

// The kernel refuses a ruleset that names rights it does not know, so each one joins from its own
// ABI on: ABI 1 gives 0x1FFF, ABI 3 and 4 give 0x7FFF.
uint64_t handledFor(int abi) {
  uint64_t fs = kExecute | kWriteFile | kReadFile | kReadDir | kMakeAndRemove;
  if (abi >= 2) fs |= kRefer;
  if (abi >= 3) fs |= kTruncate;
  if (abi >= 5) fs |= kIoctlDev;
  return fs;
}

// allowed must lie within the rights the ruleset handles, or the kernel rejects the rule.
Error addRule(int ruleset, const std::string& path, uint64_t allowed) {
  // O_PATH only names the place, so no read permission on it is needed.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : Err("{}: {}", path, std::strerror(errno));
  struct stat st {};
  // The kernel refuses folder rights on a file, so they are masked off: execute, read file and
  // read folder (13) become 5.
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) allowed &= kFileRights;
  PathBeneath rule{allowed, fd};
  long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  // Saved because close may overwrite errno before the message is made.
  int e = errno;
  ::close(fd);
  if (rc != 0) return Err("landlock rule {}: {}", path, std::strerror(e));
  return {};
}

}  // namespace

int LandlockABI() {
  // With the version flag and no attributes the call returns the ABI number instead of a
  // descriptor. When it fails, errno stays set for LandlockRuleset's message.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

Result<int> LandlockRuleset(const SandboxPaths& paths) {
  const int abi = LandlockABI();
  if (abi < 1) return Fail(Err("landlock: ядро его не предоставляет ({})", std::strerror(errno)));
  const uint64_t handled = handledFor(abi);
  // handledNet stays 0: TCP is left to LandlockNetRuleset.
  RulesetAttr attr{handled, 0, abi >= 6 ? kScopeAbstractUnix | kScopeSignal : 0};
  // Below ABI 6 just the first 8 bytes are passed, the file rights.
  const size_t size = abi >= 6 ? sizeof attr : offsetof(RulesetAttr, handledNet);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return Fail(Err("landlock: {}", std::strerror(errno)));
  const int ruleset = static_cast<int>(fd);
  const uint64_t read = kExecute | kReadFile | kReadDir;
  // Truncate and ioctl may be missing from the handled set, hence the mask: on ABI 1 this comes to
  // 14. read needs no mask, as its three rights exist since ABI 1.
  const uint64_t device = (kReadFile | kWriteFile | kReadDir | kTruncate | kIoctlDev) & handled;
  auto fail = [&](Error err) {
    ::close(ruleset);
    return Fail(err);
  };
  // Rules add up, so a path beneath two listed folders has the rights of both, and the order of
  // the three loops does not matter.
  for (const auto& p : paths.writable)
    if (auto err = addRule(ruleset, p, handled)) return fail(err);
  for (const auto& p : paths.readable)
    if (auto err = addRule(ruleset, p, read)) return fail(err);
  for (const auto& p : paths.devices)
    if (auto err = addRule(ruleset, p, device)) return fail(err);
  return ruleset;
}

Result<int> LandlockNetRuleset(int port) {
  const int abi = LandlockABI();
  const bool bindRule = port >= 0 && abi >= 4;
  // A successful result that carries no descriptor; ProcessOptions::landlockRuleset takes the same
  // -1 for none.
  if (!bindRule && abi < 6) return -1;
  // Port 8080 on ABI 5 gives bind control without scopes, in 16 bytes; port -1 on ABI 6 gives the
  // scopes alone, in 24 bytes.
  RulesetAttr attr{0, bindRule ? kNetBindTCP : 0, abi >= 6 ? kScopeAbstractUnix | kScopeSignal : 0};
  const size_t size = abi >= 6 ? sizeof attr : offsetof(RulesetAttr, scoped);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return Fail(Err("landlock: {}", std::strerror(errno)));
  if (!bindRule) return static_cast<int>(fd);
  // Handling bind closes it for every TCP port, and this one rule opens port again. Connecting is
  // not handled, so it stays free.
  NetPort rule{kNetBindTCP, static_cast<uint64_t>(port)};
  if (::syscall(SYS_landlock_add_rule, fd, kRuleNetPort, &rule, 0) != 0) {
    int e = errno;
    ::close(static_cast<int>(fd));
    return Fail(Err("landlock rule port {}: {}", port, std::strerror(e)));
  }
  return static_cast<int>(fd);
}

std::string LandlockNetSummary(int abi) {
  if (abi < 4) return "";
  return abi >= 6 ? "landlock: TCP-порт только свой, сигналы и абстрактные сокеты — только внутри"
                  : "landlock: TCP-порт только свой";
}

namespace {

// Parents before their children: a later bind of a parent would hide an earlier one beneath it.
void addSorted(std::vector<std::string>& args, std::vector<std::tuple<std::string, std::string, std::string>> binds) {
  // A path sorts before any longer one that begins with it, so /a precedes /a/b. The sort must be
  // stable: equal destinations keep the order BwrapArgs added them in, and the later mount lies on
  // top.
  std::stable_sort(binds.begin(), binds.end(), [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
  for (auto& [flag, from, to] : binds) {
    args.push_back(std::move(flag));
    // --tmpfs and --dir take a destination alone; an empty source would be passed as an argument
    // of its own.
    if (!from.empty()) args.push_back(std::move(from));
    args.push_back(std::move(to));
  }
}

}  // namespace

std::vector<std::string> BwrapArgs(const NamespaceView& view) {
  // The private /tmp is mounted ahead of the sorted binds, so those beneath it land inside it
  // instead of being hidden by it.
  std::vector<std::string> args = {"--unshare-user", "--unshare-pid",   "--unshare-ipc", "--unshare-uts",
                                   "--unshare-cgroup-try", "--die-with-parent", "--new-session", "--cap-drop",
                                   "ALL", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
  std::vector<std::tuple<std::string, std::string, std::string>> binds;
  // Folders made for binds under the private /tmp would be writable, so a file "beside" a
  // checkout there would seem to be written. Each first folder under /tmp gets a tmpfs of its
  // own, made read-only once the binds beneath it are in place.
  std::set<std::string> tmpRoots;
  auto underTmp = [&](const std::string& to) {
    if (!to.starts_with("/tmp/")) return;
    // Searching from index 5 skips "/tmp/": /tmp/work/repo gives /tmp/work, /tmp/a gives itself,
    // and a bare /tmp/ is dropped by the size check.
    const std::string first = to.substr(0, to.find('/', 5));
    if (first.size() > 5) tmpRoots.insert(first);
  };
  for (const auto& p : view.readOnly) underTmp(p);
  for (const auto& p : view.writable) underTmp(p);
  for (const auto& [from, to] : view.readOnlyAt) underTmp(to);
  for (const auto& [from, to] : view.writableAt) underTmp(to);
  if (!view.dir.empty()) underTmp(view.dir);
  // A folder bound as a whole keeps its own mount: no tmpfs hides it, no remount touches it.
  for (const auto& p : view.readOnly) tmpRoots.erase(p);
  for (const auto& p : view.writable) tmpRoots.erase(p);
  for (const auto& [from, to] : view.readOnlyAt) tmpRoots.erase(to);
  for (const auto& [from, to] : view.writableAt) tmpRoots.erase(to);
  // Added before --dir and the binds, so that at an equal destination the tmpfs comes first and
  // does not cover them.
  for (const auto& r : tmpRoots) binds.emplace_back("--tmpfs", "", r);
  // The working directory exists even when nothing is bound beneath it.
  if (!view.dir.empty()) binds.emplace_back("--dir", "", view.dir);
  for (const auto& p : view.system) {
    struct stat st {};
    // lstat sees the link itself, so a /bin pointing to usr/bin is recreated as a link, not bound
    // as a folder. A missing path is skipped, since bubblewrap fails on a bind without a source.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink writes no terminating zero, so the length has to come from n.
      binds.emplace_back("--symlink", std::string(target, static_cast<size_t>(n)), p);
    } else {
      binds.emplace_back("--ro-bind", p, p);
    }
  }
  for (const auto& p : view.readOnly) binds.emplace_back("--ro-bind", p, p);
  for (const auto& p : view.writable) binds.emplace_back("--bind", p, p);
  for (const auto& [from, to] : view.readOnlyAt) binds.emplace_back("--ro-bind", from, to);
  for (const auto& [from, to] : view.writableAt) binds.emplace_back("--bind", from, to);
  addSorted(args, std::move(binds));
  // Nothing else of the new root can be written: the folders made for the binds stay empty.
  args.insert(args.end(), {"--remount-ro", "/"});
  // A remount changes the one mount it names, not those beneath it. The root's remount therefore
  // leaves these writable, and this one leaves the writable binds below them as they are.
  for (const auto& r : tmpRoots) args.insert(args.end(), {"--remount-ro", r});
  if (!view.dir.empty()) args.insert(args.end(), {"--chdir", view.dir});
  args.emplace_back("--");
  return args;
}

Result<std::string> FindBubblewrap() {
  auto bwrap = LookPath("bwrap");
  if (!bwrap) return Fail(Err("bubblewrap не найден: {}", bwrap.error()));
  auto truth = LookPath("true");
  if (!truth) return Fail(Err("bubblewrap: {}", truth.error()));
  NamespaceView view;
  view.system = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"};
  // The view has no dir, so the probe runs without --chdir; the program to run goes after the
  // closing "--".
  ProcessOptions probe{.program = *bwrap, .args = BwrapArgs(view)};
  probe.args.push_back(*truth);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  auto out = Run(ctx, probe);
  cancel();
  if (!out) return Fail(Err("bubblewrap: {}", out.error()));
  // Run reports a non-zero exit as a success, so it is checked here; death by a signal shows as -1
  // and is caught too.
  if (out->exitCode != 0) {
    std::string why(TrimSpace(out->output));
    if (why.empty()) why = ExitText(out->exitCode, out->signal);
    return Fail(Err("bubblewrap не работает здесь: {}", why));
  }
  return *bwrap;
}

// The ABI 6 threshold mirrors the one at which LandlockRuleset sets its scopes; the two have to
// change together.
std::string LandlockSummary(int abi) {
  if (abi < 1) return "без изоляции";
  return Format("landlock ABI {}: файлы — только рабочий каталог, свои каталоги сервера и системные{}", abi,
                abi >= 6 ? "; сигналы и абстрактные сокеты — только внутри" : "; сигналы не ограничены (ABI < 6)");
}

}  // namespace corvantis::base
