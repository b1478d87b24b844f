#include "agents/agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agents/embedded.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"

namespace corvantis::agents {

namespace {

base::Error pathError(std::string_view op, const std::string& path, int err) {
  return base::Err("{} {}: {}", op, path, std::strerror(err));
}

// Replaces path with content, mode 0644. A symbolic link in its place is replaced itself, never
// written through, so a link planted in the worktree cannot redirect the write elsewhere.
base::Error writeFile(const std::string& path, std::string_view content) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0) {
    return pathError("remove", path, errno);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return pathError("open", path, errno);
  if (::fchmod(fd, 0644) != 0) {
    int e = errno;
    ::close(fd);
    return pathError("chmod", path, e);
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return pathError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return pathError("close", path, errno);
  return {};
}

}  // namespace

base::Result<std::string_view> Embedded(std::string_view fileName) {
  for (const auto& f : embeddedFiles()) {
    if (f.name == fileName) return f.content;
  }
  return base::Fail(base::Err("open {}: file does not exist", fileName));
}

base::Error WriteTo(const std::string& dir) {
  const std::string agentsDir = (std::filesystem::path(dir) / "agents").lexically_normal().string();
  for (std::string_view name : kAgentNames) {
    const std::string fileName = std::string(name) + ".md";
    auto text = Embedded(fileName);
    if (!text) return text.error();
    if (auto err = base::MakeDirs(agentsDir)) return err;
    if (auto err = writeFile(agentsDir + "/" + fileName, *text)) return err;
  }
  // The agent server writes this file into every configuration folder it loads unless it is
  // there; a confined server sees the folder read-only, so it must find it there.
  return writeFile((std::filesystem::path(dir) / ".gitignore").string(),
                   "node_modules\npackage.json\npackage-lock.json\nbun.lock\n.gitignore");
}

base::Error EnsureAgentsDir(const std::string& worktree) {
  if (worktree.empty()) return base::Error::New("paths.worktree не задан — некуда раскладывать агентов");
  const std::string target = (std::filesystem::path(worktree) / ".opencode").lexically_normal().string();
  // An agent may have put a link there: our files would then land wherever it points.
  std::error_code ec;
  if (std::filesystem::is_directory(worktree, ec)) {
    if (auto err = base::CheckRealDirBeneath(worktree, ".opencode/agents", false)) {
      return base::Err("write agents to {}: {}", target, err);
    }
  }
  if (auto err = WriteTo(target)) return base::Err("write agents to {}: {}", target, err);
  base::Log("app: agents ensured in {}", target);
  return {};
}

}  // namespace corvantis::agents
