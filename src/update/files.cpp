// File side of the updater: download, verification, the pending file and the swap at start.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "update/internal.h"
#include "update/updater.h"

namespace corvantis::update {

namespace fs = std::filesystem;

namespace {

// For version 1.2.0 these give ".corvantis.1.2.0.new" for a pending file and
// ".corvantis.1.2.0.part-" plus random hex for a download under way. The old build's name shares
// the prefix but has neither mark, so both directory scans pass it by.
constexpr std::string_view kPrefix = ".corvantis.";
constexpr std::string_view kPendingSuffix = ".new";
constexpr std::string_view kPartMark = ".part-";
constexpr std::string_view kOldName = ".corvantis.old";

// Takes the error number as an argument so callers can save errno before cleanup calls change it.
base::Error errnoError(int err) { return base::Error::New(std::strerror(err)); }

base::Error fsError(std::string_view what, const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return base::Error::New(base::Format("{} {} {}: {}", what, from.string(), to.string(), ec.message()));
}

// The whole file, refusing anything larger than a download may be.
base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(errnoError(errno));
  base::Defer closer([fd] { ::close(fd); });
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(errnoError(errno));
    }
    if (n == 0) return out;
    // Checked before the append, so the string in memory never grows past the limit even if the
    // file does while being read.
    if (out.size() + static_cast<size_t>(n) > kMaxDownloadBytes) return base::Fail(limitError(kMaxDownloadBytes));
    out.append(buf, static_cast<size_t>(n));
  }
}

// A write may take just part of the data, so the loop goes on with the rest. err is set only on
// failure, which lets Download use a nonzero value as its sign that the disk, not the network,
// stopped the transfer.
bool writeAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Decided when the program is compiled, not by asking the system. The result becomes part of the
// download's file name, so changing a word here changes the URL that is requested.
std::string RunningOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string RunningArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// For example, "linux" and "amd64" give "corvantis-linux-amd64"; "windows" adds ".exe".
std::string Filename(std::string_view os, std::string_view arch) {
  return "corvantis-" + std::string(os) + "-" + std::string(arch) + (os == "windows" ? ".exe" : "");
}

std::string sha256hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Makes a version usable inside a file name: a slash cannot lead out of the directory and a space
// cannot split a record line. "1.2+b/3" becomes "1.2_b_3". Different versions may give the same
// name, as "1+0" and "1/0" do.
std::string sanitizeVer(std::string_view version) {
  std::string out;
  for (size_t i = 0; i < version.size();) {
    char c = version[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out += c;
      ++i;
    } else {
      // One mark per character; a byte that starts no valid sequence counts as one.
      out += '_';
      char32_t cp = 0;
      const size_t n = base::DecodeRune(version, i, cp);
      i += n == 0 ? 1 : n;
    }
  }
  return out.empty() ? "unknown" : out;
}

std::string pendingName(std::string_view version) {
  return std::string(kPrefix) + sanitizeVer(version) + std::string(kPendingSuffix);
}

// The last test protects pending files whose version itself contains the mark:
// ".corvantis.1.part-2.new" must not be swept away as a leftover.
bool isPartName(std::string_view name) {
  return name.starts_with(kPrefix) && name.find(kPartMark, kPrefix.size()) != std::string_view::npos &&
         !name.ends_with(kPendingSuffix);
}

// Returns the path of a complete but unchecked file, which Verify then has to accept and rename.
// Failures after the file is created go through discard, so no partial file stays behind unless
// the process dies.
base::Result<std::string> Updater::Download(const base::ContextPtr& ctx, const std::string& version) {
  const std::string url = fileURL(opts_, version, Filename(RunningOS(), RunningArch()));
  // Beside the executable, where the next start looks for it.
  const auto exe = base::ExecutablePath();
  if (!exe) return base::Fail(NewError(ErrDownloadFailed, "download", exe.error()));
  const fs::path dir = fs::path(*exe).parent_path();

  // Never the pending name: only a verified file may carry that, so a crash or a cut
  // connection cannot leave something the next start would install.
  const std::string path =
      (dir / (std::string(kPrefix) + sanitizeVer(version) + std::string(kPartMark) + base::RandomHex(8))).string();
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so nothing
  // already there is overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return base::Fail(NewError(ErrDownloadFailed, "download write " + path, errnoError(errno)));
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(path.c_str());
  };

  std::uint64_t written = 0;
  bool tooLarge = false;
  int writeErr = 0;
  auto req = request("GET", url);
  req.bodySink = [&](long status, std::string_view chunk) {
    if (status != 200) return true;  // an error page is dropped, only its status matters
    // Counted before writing, so the file stays within the limit whatever length the server
    // announces.
    if (written + chunk.size() > opts_.MaxDownload) {
      tooLarge = true;
      return false;
    }
    if (!writeAll(fd, chunk, &writeErr)) return false;
    written += chunk.size();
    return true;
  };
  auto resp = httpClient()->Do(ctx, req);
  // The sink's own reasons are looked at before the response, because a transfer it stopped may
  // otherwise show up as a mere request failure.
  if (tooLarge) {
    discard();
    return base::Fail(NewError(ErrDownloadFailed, "GET " + url, limitError(opts_.MaxDownload)));
  }
  if (writeErr != 0) {
    discard();
    return base::Fail(NewError(ErrDownloadFailed, "download write " + path, errnoError(writeErr)));
  }
  if (!resp) {
    discard();
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    discard();
    return base::Fail(NewError(ErrDownloadFailed, "GET " + url, base::Err("HTTP {}", resp->status)));
  }
  // On disk before it can become pending; the umask must not take the execute bits away.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0) {
    // Saved first, since the close and unlink in discard may change errno.
    int err = errno;
    discard();
    return base::Fail(NewError(ErrDownloadFailed, "download write " + path, errnoError(err)));
  }
  // A delayed write error can surface at close, so its result counts. The descriptor is marked
  // closed before discard runs, or it would be closed a second time.
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    int err = errno;
    discard();
    return base::Fail(NewError(ErrDownloadFailed, "download write " + path, errnoError(err)));
  }
  return path;
}

base::Result<std::string> Updater::Verify(const base::ContextPtr& ctx, const std::string& version,
                                          const std::string& path) {
  // Shared exit for failures: the file is deleted before the error is returned, so a rejected
  // download cannot be picked up later.
  auto reject = [&](base::Error err) {
    std::error_code ec;
    fs::remove(path, ec);
    return base::Fail(std::move(err));
  };
  auto data = readFile(path);
  if (!data) return reject(NewError(ErrChecksumMismatch, "verify read", data.error()));

  auto want = versionSum256(ctx, version);
  if (!want) return reject(want.error());
  // Checksum and signature are both computed over the one copy read into memory, so they judge the
  // same bytes.
  const std::string got = sha256hex(*data);
  // Exact comparison, letter case included; an empty checksum never matches.
  if (want->empty() || got != *want)
    return reject(NewError(ErrChecksumMismatch, "verify", base::Err("got {} want {}", got, *want)));

  if (!opts_.PublicKey.empty()) {
    if (auto err = verifySignature(ctx, version, *data)) return reject(err);
  }

  // Kept in the download's own directory, so the rename stays within one file system and the
  // pending name appears in a single step.
  const std::string pending = (fs::path(path).parent_path() / pendingName(version)).string();
  // Recorded first: a pending file without its record is never installed.
  if (auto err = recordPending(opts_.Record, pendingName(version), got)) {
    return reject(NewError(ErrDownloadFailed, "record pending", err));
  }
  std::error_code ec;
  fs::rename(path, pending, ec);
  if (ec) return reject(NewError(ErrDownloadFailed, "download rename " + pending, base::Error::New(ec.message())));
  return pending;
}

// Does not swap or restart anything: the pending file waits until ApplyPendingSwap runs at the
// next start.
base::Error Updater::SwapAndRestart(const std::string&) {
  return NewError(ErrUnsupportedOS, RunningOS() + " instant restart не поддерживается; применится при рестарте");
}

base::Error Updater::ApplyPendingSwap() {
  auto exe = base::ExecutablePath();
  if (!exe) return NewError(ErrSwapFailed, "apply-pending executable", exe.error());
  const std::string dir = fs::path(*exe).parent_path().string();
  // Nothing downloads before the start is done, so every temporary download file is a leftover.
  removeStaleParts(dir);
  return applySwap(dir, *exe, opts_.Record);
}

int removeStaleParts(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  // Names are gathered first and removed afterwards, because whether a directory iterator notices
  // changes made during the walk is unspecified.
  std::vector<fs::path> stale;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (isPartName(it->path().filename().string())) stale.push_back(it->path());
  }
  int removed = 0;
  for (const auto& p : stale)
    if (fs::remove(p, ec)) ++removed;
  return removed;
}

namespace {

constexpr size_t kMaxRecordBytes = 64 << 10;

// "name sum" lines of the record; empty when it is missing, not a regular file or too large.
std::vector<std::pair<std::string, std::string>> readRecord(const std::string& record) {
  std::vector<std::pair<std::string, std::string>> out;
  if (record.empty()) return out;
  // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a pipe. The
  // type and size are then taken from the open descriptor, so they describe the file that is read.
  int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxRecordBytes) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Split at the first space: "a.new 12ab" gives the name "a.new" and the sum "12ab". A line
    // without a space is skipped, and the last line may lack its newline.
    auto sp = line.find(' ');
    if (sp != std::string::npos) out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
  }
  return out;
}

base::Error writeRecord(const std::string& record, const std::vector<std::pair<std::string, std::string>>& lines) {
  // An empty record is stored as no file at all, which readRecord also reads as empty; a file
  // already missing is fine.
  if (lines.empty()) {
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) return base::Err("remove {}: {}", record, std::strerror(errno));
    return {};
  }
  std::string text;
  for (const auto& [name, sum] : lines) text += name + " " + sum + "\n";
  return base::WriteOwnerOnly(record, text);
}

}  // namespace

base::Error recordPending(const std::string& record, const std::string& name, const std::string& sum) {
  // An error here makes Verify reject the download, so without a record path nothing becomes
  // pending.
  if (record.empty()) return base::Error::New("no record file configured");
  auto lines = readRecord(record);
  // Keeps one line per name, so downloading a version again replaces its old sum.
  std::erase_if(lines, [&](const auto& l) { return l.first == name; });
  lines.emplace_back(name, sum);
  return writeRecord(record, lines);
}

base::Error applySwap(const std::string& dir, const std::string& exe, const std::string& record) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return {};
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary; sorting makes the choice repeatable. It is byte order, not
  // version order: ".corvantis.1.10.0.new" comes before ".corvantis.1.9.0.new".
  std::sort(names.begin(), names.end());
  auto recorded = readRecord(record);
  const size_t recordedBefore = recorded.size();
  std::string pick;
  std::vector<std::string> removed;
  for (const auto& n : names) {
    if (!n.starts_with(kPrefix) || !n.ends_with(kPendingSuffix)) continue;
    const fs::path p = fs::path(dir) / n;
    auto line = std::find_if(recorded.begin(), recorded.end(), [&](const auto& l) { return l.first == n; });
    bool trusted = false;
    if (line != recorded.end()) {
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link fails the regular file test instead of
      // being followed. The contents are then hashed again and must equal the sum recorded by
      // Verify.
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto data = readFile(p.string());
        trusted = data && sha256hex(*data) == line->second;
      }
    }
    if (trusted && pick.empty()) {
      pick = n;
      continue;
    }
    if (trusted) continue;  // the next start's
    // Put there by someone else, or changed since it was verified.
    fs::remove_all(p, ec);
    if (line != recorded.end()) recorded.erase(line);
    removed.push_back(n);
  }
  // The picked file is about to lose its pending name, so its line goes too. Files left for a
  // later start keep theirs, without which they would be removed then.
  if (!pick.empty()) std::erase_if(recorded, [&](const auto& l) { return l.first == pick; });
  if (!record.empty() && recorded.size() != recordedBefore) (void)writeRecord(record, recorded);
  base::Error unverified;
  if (!removed.empty()) {
    std::string list;
    for (const auto& n : removed) list += (list.empty() ? "" : ", ") + n;
    unverified = NewError(ErrChecksumMismatch, "apply-pending: removed unverified " + list);
  }
  if (pick.empty()) return unverified;

  const fs::path pending = fs::path(dir) / pick;
  const fs::path old = fs::path(dir) / kOldName;
  // The executable is moved aside first, replacing an older ".corvantis.old" if there is one. On
  // Unix the running process keeps its open file, so renaming it does not disturb it.
  fs::rename(exe, old, ec);
  if (ec) return NewError(ErrSwapFailed, "rename current->.old", fsError("rename", exe, old, ec));
  fs::rename(pending, exe, ec);
  if (ec) {
    base::Error cause = fsError("rename", pending, exe, ec);
    std::error_code back;
    fs::rename(old, exe, back);  // best effort: put the running build back in place
    return NewError(ErrSwapFailed, "rename .new->exe", cause);
  }
  fs::permissions(exe, fs::perms(0755), fs::perm_options::replace, ec);
  // The swap has succeeded, yet this may still carry an error: it names the pending files that
  // were removed, and is empty when there were none.
  return unverified;
}

}  // namespace corvantis::update
