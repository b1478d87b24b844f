/*
 * Fills in the launch options of a child process so that it runs with a filtered environment and,
 * where the system allows, a restricted view of files. ConfineCommand picks the strongest means at
 * hand: a bubblewrap namespace, else Landlock alone, else just the environment. The variables come
 * from ConfinedEnv, which walks environ, drops the withheld names and asks passes about the rest.
 * The ruleset descriptor and the temporary directory belong to the ConfinedCommand, so it has to
 * outlive the child.
 */
#include "opencode/confine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format.h"

extern char** environ;

namespace corvantis::opencode {

namespace {

// Folders of the system every program needs to read (and run from); the user's own are not among
// them, nor /opt and /var/lib, where programs such as this one keep their configuration and data.
constexpr const char* kSystemDirs[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32",
                                       "/etc", "/proc", "/sys", "/run/systemd/resolve", "/run/resolvconf"};

// Names a confined child always gets.
constexpr std::string_view kPassNames[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TERM", "TZ",
                                           "NO_COLOR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                           "XDG_STATE_HOME", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
                                           "http_proxy", "https_proxy", "no_proxy", "all_proxy", "SSL_CERT_FILE",
                                           "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};
// Prefixes ("…_") of the agent server's and the usual model providers' variables: a server's only.
constexpr std::string_view kAgentPrefixes[] = {"OPENCODE_", "ANTHROPIC_", "OPENAI_",   "AZURE_",     "OPENROUTER_",
                                               "GOOGLE_",   "VERTEX_",    "AWS_",      "GROQ_",      "MISTRAL_",
                                               "DEEPSEEK_", "XAI_",       "TOGETHER_", "FIREWORKS_", "OLLAMA_",
                                               "CEREBRAS_"};
// Never, whatever the configuration says: ways to the user's keys, bus, session and display.
constexpr std::string_view kNeverNames[] = {"SSH_AUTH_SOCK", "SSH_AGENT_PID", "XDG_RUNTIME_DIR", "DISPLAY",
                                            "WAYLAND_DISPLAY", "GPG_AGENT_INFO", "XAUTHORITY"};

// Refusals come first, so no configured entry can override them: "SSH_*" in extra lets
// SSH_CONNECTION through but still not SSH_AUTH_SOCK. Provider variables pass by themselves for
// Agents only; for Checks, OPENAI_API_KEY needs an entry in extra.
bool passes(std::string_view name, const std::vector<std::string>& extra, EnvFor who) {
  if (name.empty()) return false;
  if (std::find(std::begin(kNeverNames), std::end(kNeverNames), name) != std::end(kNeverNames)) return false;
  if (name.starts_with("DBUS_")) return false;
  if (std::find(std::begin(kPassNames), std::end(kPassNames), name) != std::end(kPassNames)) return true;
  if (name.starts_with("LC_")) return true;
  if (who == EnvFor::Agents) {
    for (auto prefix : kAgentPrefixes) {
      if (name.starts_with(prefix)) return true;
    }
    if (name.ends_with("_API_KEY")) return true;
  }
  for (const auto& x : extra) {
    // The star counts as a wildcard only after at least one character: "NODE_*" matches
    // NODE_OPTIONS, while a lone "*" is compared literally and so cannot open the whole
    // environment.
    if (x.size() > 1 && x.back() == '*' ? name.starts_with(std::string_view(x).substr(0, x.size() - 1)) : name == x)
      return true;
  }
  return false;
}

}  // namespace

base::Result<SandboxMode> ParseSandboxMode(std::string_view text) {
  if (text == "auto" || text.empty()) return SandboxMode::Auto;
  if (text == "required") return SandboxMode::Required;
  if (text == "off") return SandboxMode::Off;
  return base::Fail(base::Err("opencode.sandbox: {}: ожидается auto, required или off", base::Quote(std::string(text))));
}

bool PassesToAgents(std::string_view name, const std::vector<std::string>& extra) {
  return passes(name, extra, EnvFor::Agents);
}

bool PassesToChecks(std::string_view name, const std::vector<std::string>& extra) {
  return passes(name, extra, EnvFor::Checks);
}

// The set gives both order and uniqueness; ConfinedEnv's binary search could miss names in an
// unsorted list.
std::vector<std::string> WithheldNames(const std::vector<std::string>& extra) {
  std::set<std::string> names(extra.begin(), extra.end());
  names.insert(std::begin(kWithheldAlways), std::end(kWithheldAlways));
  names.erase("");
  return {names.begin(), names.end()};
}

std::vector<std::pair<std::string, std::string>> ConfinedEnv(const SandboxOptions& sb,
                                                             const std::vector<std::string>& withheld,
                                                             const std::set<std::string>& skip, EnvFor who) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Only the first "=" separates: "A=b=c" is the name A with the value "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // Withheld names have to go before passes is asked: for Agents it would accept
    // OPENCODE_SERVE_PASSWORD by its OPENCODE_ prefix.
    if (skip.contains(name) || std::binary_search(withheld.begin(), withheld.end(), name)) continue;
    if (passes(name, sb.PassEnv, who)) env.emplace_back(name, std::string(entry.substr(eq + 1)));
  }
  // The user's git configuration stays closed; its identity comes in the environment.
  env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  env.insert(env.end(), sb.Env.begin(), sb.Env.end());
  return env;
}

base::NamespaceView SystemView(const std::string& dir) {
  base::NamespaceView view;
  view.system = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32", "/etc"};
  // The resolver's file, where the system keeps it outside /etc.
  std::error_code ec;
  // /etc/resolv.conf is often a link, for instance to /run/systemd/resolve/stub-resolv.conf. With
  // /etc alone that link would dangle in the view, so its target is added unless /etc or /usr
  // already holds it. If it cannot be resolved, ec is set and nothing is added.
  const auto resolv = std::filesystem::canonical("/etc/resolv.conf", ec).string();
  if (!ec && !Within("/etc", resolv) && !Within("/usr", resolv)) view.readOnly.push_back(resolv);
  view.dir = dir;
  return view;
}

std::vector<std::string> SystemReadable() { return {std::begin(kSystemDirs), std::end(kSystemDirs)}; }

bool Within(const std::string& outer, const std::string& inner) {
  // "/etc" and "/etc/ssl" give "ssl", which is inside; "/etc" and "/etcetera" give "../etcetera",
  // which is not, where a plain prefix test would say yes. Equal paths give "." and count as
  // inside; an absolute and a relative path give an empty result and do not.
  auto rel = std::filesystem::path(inner).lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

ConfinedCommand::~ConfinedCommand() {
  if (ruleset_ >= 0) ::close(ruleset_);
  if (!tempDir_.empty()) {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);  // never follows links
  }
}

base::Error ConfineCommand(const SandboxOptions& sb, const std::vector<std::string>& withheld, const std::string& dir,
                           base::ProcessOptions& launch, ConfinedCommand& held) {
  launch.dir = dir;
  launch.endWithUs = true;
  if (sb.Mode == SandboxMode::Off) {
    // The allow-list is not applied here: the withheld names are the only ones taken out.
    launch.unsetEnv = withheld;
    held.how_ = "без изоляции (opencode.sandbox: off)";
    return {};
  }
  // Landlock alone does not satisfy Required: without bubblewrap it fails here, so whatever runs
  // below without bubblewrap runs under Auto.
  if (sb.Bwrap.empty() && sb.Mode == SandboxMode::Required) {
    return base::Err("изоляция невозможна ({}); opencode.sandbox: required — проверка не запущена",
                     sb.NoNamespaces.empty() ? std::string("bubblewrap не найден") : sb.NoNamespaces);
  }
  // HOME and TMPDIR are skipped because the bubblewrap and the Landlock branch each append their
  // own.
  launch.env = ConfinedEnv(sb, withheld, {"HOME", "TMPDIR"}, EnvFor::Checks);
  launch.inheritEnv = false;
  if (!sb.Bwrap.empty()) {
    base::NamespaceView view = SystemView(dir);
    view.writable.push_back(dir);
    // No signal to and no abstract socket of anything outside (the network is shared).
    auto scopes = base::LandlockNetRuleset(-1);
    if (!scopes) return scopes.error();
    held.ruleset_ = *scopes;
    launch.landlockRuleset = held.ruleset_;
    launch.keepCapabilities = true;
    // The command must be copied behind bubblewrap's options before launch.program is replaced:
    // program "make" with argument "test" becomes sb.Bwrap with the options, then "make", "test".
    std::vector<std::string> args = base::BwrapArgs(view);
    args.push_back(launch.program);
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    launch.program = sb.Bwrap;
    launch.args = std::move(args);
    launch.env.emplace_back("HOME", "/tmp");
    launch.env.emplace_back("TMPDIR", "/tmp");
    held.how_ = "bubblewrap: свои пространства имён, видны только система и checkout";
    return {};
  }
  if (base::LandlockABI() < 1) {
    held.how_ = "без изоляции: система её не предоставляет";
    return {};
  }
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "corvantis-check-XXXXXX").string();
  // On failure temp_directory_path returns an empty path, which would leave the template relative
  // to the current directory.
  if (ec) tmpl = "/tmp/corvantis-check-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Err("временный каталог: {}", std::strerror(errno));
  // Recorded before the ruleset is built, so that the directory is removed even if that fails.
  held.tempDir_ = tmpl;
  base::SandboxPaths paths;
  paths.writable = {dir, held.tempDir_};
  paths.readable = SystemReadable();
  paths.devices = {"/dev"};
  auto ruleset = base::LandlockRuleset(paths);
  if (!ruleset) return ruleset.error();
  held.ruleset_ = *ruleset;
  launch.landlockRuleset = held.ruleset_;
  launch.env.emplace_back("HOME", held.tempDir_);
  launch.env.emplace_back("TMPDIR", held.tempDir_);
  held.how_ = "только landlock: " + base::LandlockSummary(base::LandlockABI());
  return {};
}

}  // namespace corvantis::opencode
