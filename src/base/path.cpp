/*
 * Cleans and joins path text, and does the file system work that text alone cannot settle:
 * checking that a chain of directories holds no links, creating directories, replacing a file and
 * finding the running program. CleanPath and JoinPath never touch the disk, so they resolve ".."
 * by name even where a symbolic link would lead elsewhere. CheckRealDirBeneath walks the real
 * directories by descriptor instead.
 */
#include "base/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace corvantis::base {

// Each ".." removes the part before it: "a/./b/../c" becomes "a/c". A relative path keeps the ".."
// it cannot resolve, as in "../x", while "/../x" becomes "/x". Empty input gives ".".
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// An absolute rel still lands under base ("/a" and "/b" give "/a/b"), but a ".." in rel can climb
// out of it: "/a" and "../b" give "/b".
std::string JoinPath(std::string_view base, std::string_view rel) {
  std::string s(base);
  s += '/';
  s += rel;
  return CleanPath(s);
}

}  // namespace corvantis::base

namespace corvantis::base {

Error CheckRealDirBeneath(const std::string& root, const std::string& rel, bool mustExist) {
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Err("{}: {}", root, std::strerror(errno));
  std::string walked = root;
  Error res;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t sep = rel.find('/', pos);
    std::string part = rel.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
    pos = sep == std::string::npos ? rel.size() + 1 : sep + 1;
    if (part.empty() || part == ".") continue;
    walked += "/" + part;
    if (part == "..") {
      res = Err("{}: путь выходит из {}", walked, root);
      break;
    }
    struct stat st {};
    if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing can lie beneath a missing part, so when absence is allowed the walk ends here with
      // success.
      if (errno == ENOENT && !mustExist) break;
      res = Err("{}: {}", walked, std::strerror(errno));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      res = Err("{} — символическая ссылка, а не каталог", walked);
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      res = Err("{} — не каталог", walked);
      break;
    }
    // Opening relative to the parent's descriptor keeps the walk in the directory already checked,
    // even if the path is renamed. O_NOFOLLOW refuses a link put in place since the fstatat.
    int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      res = Err("{}: {}", walked, std::strerror(errno));
      break;
    }
    ::close(dir);
    dir = next;
  }
  ::close(dir);
  return res;
}

}  // namespace corvantis::base

namespace corvantis::base {

int WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and could repeat forever, so it is reported as EIO.
    if (w <= 0) return w < 0 ? errno : EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

Error WriteOwnerOnly(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  (void)::unlink(tmp.c_str());
  // O_EXCL demands a new file, hence the unlink before it; a leftover would keep its old mode
  // instead of 0600. path itself changes only at the rename, so readers see the old content or the
  // new.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err("write {}: {}", tmp, std::strerror(errno));
  int err = WriteAll(fd, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    (void)::unlink(tmp.c_str());
    return Err("write {}: {}", tmp, std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Err("rename {}: {}", tmp, std::strerror(errno));
  return {};
}

Error MakeDirs(const std::string& path) {
  // Level by level rather than std::filesystem::create_directories, which makes every level
  // 0777 less the umask: a new directory here is 0755 less the umask, as a looser umask must
  // not open the worktree to the group.
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t slash = path.find('/', pos);
    prefix = path.substr(0, slash == std::string::npos ? path.size() : slash);
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) {
      struct stat st {};
      // stat follows links, so a link to a directory passes; a plain file under that name ends as
      // ENOTDIR.
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Err("mkdir {}: {}", prefix, std::string(std::strerror(ENOTDIR)));
    }
    return Err("mkdir {}: {}", prefix, std::string(std::strerror(errno)));
  }
  return {};
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Err("readlink /proc/self/exe: {}", std::string(std::strerror(errno))));
  // readlink cuts a long target without an error, so a full buffer may mean a shortened path.
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Error::New("executable path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace corvantis::base
