#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "config/checks_node.h"
#include "config/config.h"
#include "config/expand.h"
#include "config/fields.h"
#include "base/path.h"

namespace corvantis::config {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The first path that exists, else the last candidate.
std::string firstExistingPath(const std::vector<std::string>& paths) {
  struct stat st {};
  for (const auto& p : paths) {
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return paths.back();
}

struct ReadFailure {
  int err;
  std::string why{};  // set when it is not an errno's text
};

// Larger than any configuration, small enough that memory is never at stake.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The whole file, or why it cannot be read. Only a regular file of at most kMaxConfigBytes
// counts: a FIFO would block the start and a device could feed it without end.
std::variant<std::string, ReadFailure> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ReadFailure{errno};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadFailure{EINVAL, "не обычный файл"};
  }
  auto tooLarge = [&] {
    ::close(fd);
    return ReadFailure{EFBIG, base::Format("больше {} байт", kMaxConfigBytes)};
  };
  if (static_cast<size_t>(st.st_size) > kMaxConfigBytes) return tooLarge();
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > kMaxConfigBytes) return tooLarge();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ReadFailure{e};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return base::Format("line {}, column {}: ", m.line + 1, m.column + 1);
}

std::string_view kindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a sequence";
    default: return "a scalar";
  }
}

base::Error decodeLeaf(const Field& f, const YAML::Node& node, LeafRef leaf) {
  if (!node.IsScalar()) {
    base::Error e = base::Err("{}{}: expected a single value, found {}", where(node), f.key, kindOf(node));
    // A duration reports its own failures under the format sentinel.
    if (std::holds_alternative<Duration*>(leaf)) return base::Err("{}: {}", ErrInvalidFormat, e);
    return e;
  }
  const std::string& text = node.Scalar();
  return std::visit(
      Overloaded{
          [&](std::string* p) -> base::Error {
            *p = text;
            return {};
          },
          [&](Duration* p) -> base::Error {
            auto d = Duration::Parse(text);
            if (!d) return d.error();
            *p = *d;
            return {};
          },
          [&](int* p) -> base::Error {
            if (!setFromText(p, text)) {
              return base::Err("{}{}: cannot read {} as an integer", where(node), f.key, base::Quote(text));
            }
            return {};
          },
          [&](double* p) -> base::Error {
            if (!setFromText(p, text)) {
              return base::Err("{}{}: cannot read {} as an amount (a number, 0 or more)", where(node), f.key,
                               base::Quote(text));
            }
            return {};
          },
          [&](bool* p) -> base::Error {
            // YAML's own spellings (true, yes, on, ...) in every case it allows.
            bool v = false;
            if (!YAML::convert<bool>::decode(node, v)) {
              return base::Err("{}{}: cannot read {} as a boolean", where(node), f.key, base::Quote(text));
            }
            *p = v;
            return {};
          },
      },
      leaf);
}

// `repos.<name>`: per repository settings, keyed by the repository's name.
base::Error decodeRepos(const YAML::Node& root, Config& cfg) {
  const YAML::Node repos = root["repos"];
  if (!repos.IsDefined() || repos.IsNull()) return {};
  if (!repos.IsMap()) return base::Err("{}repos: expected a mapping, found {}", where(repos), kindOf(repos));
  for (const auto& kv : repos) {
    const std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    const std::string key = "repos." + name;
    if (name.empty()) return base::Err("{}repos: a repository name must be a non-empty text", where(kv.first));
    if (kv.second.IsNull()) continue;
    if (!kv.second.IsMap()) {
      return base::Err("{}{}: expected a mapping, found {}", where(kv.second), key, kindOf(kv.second));
    }
    RepoCfg& repo = cfg.Repos[name];
    const YAML::Node checks = kv.second["checks"];
    if (checks.IsDefined()) {
      auto list = parseChecksNode(checks, "config " + key + ".checks");
      if (!list) return list.error();
      repo.Checks = std::move(*list);
    }
  }
  return {};
}

// Decodes the YAML text into cfg: known keys only, null values leave fields untouched, values of
// the wrong shape fail.
base::Error decodeYAML(const std::string& text, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return {};
  if (!root.IsMap()) return base::Err("{}the document is {}, not a mapping", where(root), kindOf(root));

  base::Error failure;
  try {
    walk(cfg, [&](const Field& f, LeafRef leaf) {
      if (failure) return;
      YAML::Node cur;
      cur.reset(root);
      std::string_view rest = f.key;
      std::string path;
      for (;;) {
        auto dot = rest.find('.');
        std::string seg(rest.substr(0, dot));
        const YAML::Node& parent = cur;
        YAML::Node child = parent[seg];
        if (!child.IsDefined() || child.IsNull()) return;
        if (dot == std::string_view::npos) {
          failure = decodeLeaf(f, child, leaf);
          return;
        }
        path += path.empty() ? seg : "." + seg;
        if (!child.IsMap()) {
          failure = base::Err("{}{}: expected a mapping, found {}", where(child), path, kindOf(child));
          return;
        }
        cur.reset(child);
        rest.remove_prefix(dot + 1);
      }
    });
    if (!failure) failure = decodeRepos(root, cfg);
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  return failure;
}

// The keys whose values are secrets.
constexpr std::string_view kSecretKeys[] = {"telegram.token", "opencode.serve.password", "git.token", "storage.url",
                                            "update.token"};

const char* lineEnd(const std::string& text, size_t from) {
  size_t nl = text.find('\n', from);
  return text.data() + (nl == std::string::npos ? text.size() : nl);
}

// Indentation of the line holding pos: the column of its first character that is not a space.
size_t indentOfLine(const std::string& text, size_t pos) {
  size_t start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == std::string::npos || pos == 0 ? 0 : start + 1;
  size_t i = start;
  while (i < text.size() && text[i] == ' ') ++i;
  return i - start;
}

// The names of the variables whose values ended up in a secret value of the expanded text. A
// value counts from its first character to the end of its line, and on over the following lines
// indented deeper than that line (a block or a wrapped scalar); a little too much is harmless.
std::vector<std::string> secretRefs(const std::string& expanded, const std::vector<EnvRefSpan>& refs) {
  std::vector<std::string> names;
  if (refs.empty()) return names;
  YAML::Node root;
  try {
    root = YAML::Load(expanded);
  } catch (const YAML::Exception&) {
    return names;  // decoding failed already
  }
  if (!root.IsMap()) return names;
  for (std::string_view key : kSecretKeys) {
    YAML::Node cur;
    cur.reset(root);
    std::string_view rest = key;
    bool found = true;
    for (;;) {
      auto dot = rest.find('.');
      YAML::Node child = cur[std::string(rest.substr(0, dot))];
      if (!child.IsDefined() || child.IsNull() || (dot != std::string_view::npos && !child.IsMap())) {
        found = false;
        break;
      }
      cur.reset(child);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (!found || cur.Mark().is_null()) continue;
    const size_t begin = static_cast<size_t>(cur.Mark().pos);
    const size_t indent = indentOfLine(expanded, begin);
    size_t end = static_cast<size_t>(lineEnd(expanded, begin) - expanded.data());
    while (end < expanded.size()) {
      size_t next = end + 1;
      size_t nextEnd = static_cast<size_t>(lineEnd(expanded, next) - expanded.data());
      std::string_view line(expanded.data() + next, nextEnd - next);
      bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
      if (!blank && indentOfLine(expanded, next) <= indent) break;
      end = nextEnd;
    }
    for (const auto& r : refs) {
      if (r.end >= begin && r.begin <= end) names.push_back(r.name);
    }
  }
  return names;
}

// The variables that hold secrets for this load: the secret keys' overrides and refNames.
std::vector<std::string> secretEnvNames(std::vector<std::string> refNames) {
  for (const Field& f : fieldTable()) {
    for (std::string_view key : kSecretKeys) {
      if (f.key == key && !f.env.empty()) refNames.emplace_back(f.env);
    }
  }
  std::sort(refNames.begin(), refNames.end());
  refNames.erase(std::unique(refNames.begin(), refNames.end()), refNames.end());
  return refNames;
}

// A record before the file is read: the defaults a zero in the file may override.
Config blank() {
  Config cfg;
  cfg.Telegram.Enabled = true;
  presetDefaults(cfg);
  return cfg;
}

}  // namespace

base::Result<Config> Load(std::string_view path) {
  std::string chosen(path);
  if (chosen.empty()) chosen = firstExistingPath({base::JoinPath(ExeDir(), "config.yaml"), "config.yaml"});

  std::optional<std::string> content;
  auto read = readWholeFile(chosen);
  if (auto* fail = std::get_if<ReadFailure>(&read)) {
    if (fail->err != ENOENT) {
      return base::Fail(base::Err("{}: read {}: {}", ErrInvalidFormat, chosen,
                                  fail->why.empty() ? std::string(std::strerror(fail->err)) : fail->why));
    }
    // The bare default name may be missing: defaults and the environment then carry everything.
    if (chosen != "config.yaml") return base::Fail(base::Err("{}: {}", ErrFileNotFound, chosen));
  } else {
    content = std::move(std::get<std::string>(read));
  }

  Config cfg = blank();
  std::vector<std::string> refNames;
  if (content) {
    std::vector<EnvRefSpan> refs;
    const std::string expanded = expandEnvRefs(*content, &refs);
    if (auto err = decodeYAML(expanded, cfg)) {
      return base::Fail(base::Err("{}: parse {}: {}", ErrInvalidFormat, chosen, err));
    }
    refNames = secretRefs(expanded, refs);
  }
  cfg.SecretEnv = secretEnvNames(std::move(refNames));
  applyDefaults(cfg);
  if (auto err = applyEnvOverrides(cfg)) return base::Fail(err);
  if (auto err = cfg.Validate()) return base::Fail(err);
  return cfg;
}

const Config& Defaults() {
  static const Config def = [] {
    Config cfg = blank();
    applyDefaults(cfg);
    return cfg;
  }();
  return def;
}

}  // namespace corvantis::config
