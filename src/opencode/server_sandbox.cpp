// The confinement of one agent server's process.
#include "opencode/server_sandbox.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "base/sandbox.h"

namespace corvantis::opencode {

using base::Err;
using base::Error;
using base::Log;

namespace {

std::string xdgDir(const char* var, const char* homeRel) {
  std::string v = base::Getenv(var);
  if (!v.empty() && v.front() == '/') return v;
  std::string home = base::Getenv("HOME");
  if (home.empty()) return "";
  return (std::filesystem::path(home) / homeRel).string();
}

std::string realPath(const std::string& p) {
  std::error_code ec;
  auto r = std::filesystem::canonical(p, ec);
  return ec ? "" : r.string();
}

// The folder an agent server is installed in: the whole node_modules tree when it lives in
// one (it loads its packages from there), else the folder of its program.
std::string installDir(const std::string& program) {
  std::filesystem::path p(program);
  std::filesystem::path tree;
  std::filesystem::path walked;
  for (const auto& part : p) {
    walked /= part;
    if (part == "node_modules") {
      tree = walked;
      break;
    }
  }
  return tree.empty() ? p.parent_path().string() : tree.string();
}

// What of dir every server of it sees, read-only: the files beside the checkouts and the hidden
// folders that are no checkout (the agent definitions among them). Links are left out: they
// could point anywhere.
std::vector<std::string> sharedEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = (std::filesystem::path(dir) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      out.push_back(path);
      continue;
    }
    if (!S_ISDIR(st.st_mode) || name.front() != '.') continue;
    struct stat git {};
    if (name == ".opencode" || ::lstat((path + "/.git").c_str(), &git) != 0) out.push_back(path);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void removeTemp(ServerConfinement& out) {
  if (out.TempDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(out.TempDir, ec);  // never follows links
  out.TempDir.clear();
}

Error namespaces(const ServerSandboxSetup& setup, base::ProcessOptions& launch, ServerConfinement& out,
                 const std::string& dir, const std::vector<GrantedFolder>& checkouts) {
  const SandboxOptions& sb = setup.Sandbox;
  base::NamespaceView view = SystemView(dir);
  // Of Dir only what the agent server reads there (its agent definitions, a configuration or
  // rules file beside them), never a checkout but the scope's own.
  for (const auto& shared : sharedEntries(dir)) view.readOnly.push_back(shared);
  for (const auto& c : checkouts) (setup.CheckoutsWritable ? view.writable : view.readOnly).push_back(c.path);
  if (!setup.DataDir.empty()) {
    view.writable.push_back(setup.DataDir);
    // The user's provider credentials, to read only.
    const std::string auth = (std::filesystem::path(xdgDir("XDG_DATA_HOME", ".local/share")) / "opencode" / "auth.json").string();
    struct stat st {};
    if (::stat(auth.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      view.readOnlyAt.emplace_back(auth, (std::filesystem::path(setup.DataDir) / "data" / "opencode" / "auth.json").string());
    }
  } else {
    for (auto [var, rel] : {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_CACHE_HOME", ".cache"},
                            std::pair{"XDG_STATE_HOME", ".local/state"}}) {
      std::string base = xdgDir(var, rel);
      if (base.empty()) continue;
      const std::string folder = (std::filesystem::path(base) / "opencode").string();
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) return Err("каталог сервера {}: {}", folder, ec.message());
      view.writable.push_back(folder);
    }
  }
  // The user's configuration of the agent server. The server writes there as it loads it (a
  // .gitignore, its plugin dependencies), so with a folder of its own it gets a fresh copy at the
  // same path: what it writes stays in the copy, the user's folder is never touched. Installed
  // plugins are shared read-only.
  if (std::string cfg = xdgDir("XDG_CONFIG_HOME", ".config"); !cfg.empty()) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(cfg) / "opencode";
    if (fs::is_directory(folder) && setup.DataDir.empty()) {
      view.readOnly.push_back(folder.string());
    } else if (fs::is_directory(folder)) {
      const fs::path copy = fs::path(setup.DataDir) / "config-opencode";
      std::error_code ec;
      fs::remove_all(copy, ec);
      fs::create_directories(copy, ec);
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (ec || e.path().filename() == "node_modules") continue;
        fs::copy(e.path(), copy / e.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) break;
      }
      if (ec) return Err("копия настроек сервера агентов {}: {}", folder.string(), ec.message());
      view.writableAt.emplace_back(copy.string(), folder.string());
      if (fs::is_directory(folder / "node_modules")) view.readOnly.push_back((folder / "node_modules").string());
    }
  }
  for (const char* var : {"OPENCODE_CONFIG_DIR", "OPENCODE_CONFIG"}) {
    if (std::string named = base::Getenv(var); !named.empty() && named.front() == '/' && std::filesystem::exists(named)) {
      view.readOnly.push_back(named);
    }
  }
  for (const auto& w : sb.Writable) view.writable.push_back(w);
  auto bin = base::LookPath(setup.Bin);
  if (!bin) return bin.error();
  const std::string realBin = realPath(*bin);
  for (const std::string& b : {*bin, realBin}) {
    if (b.empty()) continue;
    const std::string inst = installDir(b);
    if (!Within("/usr", inst) && inst != "/usr") view.readOnly.push_back(inst);
  }
  // A folder that is not there fails here, with its name, rather than inside bubblewrap.
  for (const auto* list : {&view.readOnly, &view.writable}) {
    for (const auto& p : *list) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return Err("{}: {}", p, std::strerror(errno));
    }
  }
  std::sort(view.readOnly.begin(), view.readOnly.end());
  view.readOnly.erase(std::unique(view.readOnly.begin(), view.readOnly.end()), view.readOnly.end());

  auto net = base::LandlockNetRuleset(setup.Port);
  if (!net) return net.error();
  out.Ruleset = *net;
  // Under Landlock bubblewrap still mounts (the ruleset governs no file access); run by root it
  // needs its capabilities to map the user, and drops them all for what it starts.
  launch.keepCapabilities = true;
  std::vector<std::string> args = base::BwrapArgs(view);
  args.push_back(realBin.empty() ? *bin : realBin);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  launch.program = sb.Bwrap;
  launch.args = std::move(args);
  const std::string net6 = base::LandlockNetSummary(base::LandlockABI());
  out.How = "bubblewrap: свои пространства имён, видны только система, сервер агентов и его каталоги" +
                 (net6.empty() ? std::string() : "; " + net6);
  return {};
}

Error landlockAlone(const ServerSandboxSetup& setup, base::ProcessOptions& launch, ServerConfinement& out,
                    const std::string& dir, const std::vector<GrantedFolder>& checkouts) {
  const SandboxOptions& sb = setup.Sandbox;
  base::SandboxPaths paths;
  paths.readable.push_back(dir);
  for (const auto& c : checkouts) (setup.CheckoutsWritable ? paths.writable : paths.readable).push_back(c.path);
  if (!setup.DataDir.empty()) {
    paths.writable.push_back(setup.DataDir);
    paths.readable.push_back(
        (std::filesystem::path(xdgDir("XDG_DATA_HOME", ".local/share")) / "opencode" / "auth.json").string());
  }
  // The server's own folders (unless it has its own data folder) and the user's configuration
  // folder only to read: its agents, plugins and rules reach every server the user starts.
  for (auto [var, rel, writable] : {std::tuple{"XDG_DATA_HOME", ".local/share", true},
                                    std::tuple{"XDG_CONFIG_HOME", ".config", false},
                                    std::tuple{"XDG_CACHE_HOME", ".cache", true},
                                    std::tuple{"XDG_STATE_HOME", ".local/state", true}}) {
    if (writable && !setup.DataDir.empty()) continue;
    std::string base = xdgDir(var, rel);
    if (base.empty()) continue;
    std::string folder = (std::filesystem::path(base) / "opencode").string();
    if (writable) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) return Err("каталог сервера {}: {}", folder, ec.message());
    }
    (writable ? paths.writable : paths.readable).push_back(folder);
  }
  // A configuration folder or file the user named for the server on top of its own: read only,
  // for it may be any folder.
  for (const char* var : {"OPENCODE_CONFIG_DIR", "OPENCODE_CONFIG"}) {
    if (std::string named = base::Getenv(var); !named.empty() && named.front() == '/') paths.readable.push_back(named);
  }
  for (const auto& w : sb.Writable) {
    if (Within(realPath(w), dir)) {
      Log("opencode serve: opencode.sandbox_paths: {} включает {} — агенты смогут менять свои определения", w, dir);
    }
    paths.writable.push_back(w);
  }
  // A private temporary folder: the shared one would let it meet other programs' files.
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "corvantis-agent-XXXXXX").string();
  if (ec) tmpl = "/tmp/corvantis-agent-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Err("временный каталог: {}", std::strerror(errno));
  out.TempDir = tmpl;
  paths.writable.push_back(out.TempDir);
  for (auto& d : SystemReadable()) paths.readable.push_back(std::move(d));
  auto bin = base::LookPath(setup.Bin);
  if (!bin) {
    removeTemp(out);
    return bin.error();
  }
  paths.readable.push_back(installDir(*bin));
  if (std::string real = realPath(*bin); !real.empty()) paths.readable.push_back(installDir(real));
  paths.devices.emplace_back("/dev");

  auto made = base::LandlockRuleset(paths);
  if (!made) {
    removeTemp(out);
    return made.error();
  }
  out.Ruleset = *made;
  launch.env.emplace_back("TMPDIR", out.TempDir);
  out.How = "только landlock (нет пространств имён): " + base::LandlockSummary(base::LandlockABI());
  return {};
}

}  // namespace

Error ConfineServer(const ServerSandboxSetup& setup, base::ProcessOptions& launch, ServerConfinement& out) {
  const SandboxOptions& sb = setup.Sandbox;
  const auto began = std::chrono::steady_clock::now();
  // The server's own data, cache and state folders, made now (a bind or rule needs them).
  std::vector<std::pair<std::string, std::string>> own;
  if (!setup.DataDir.empty()) {
    for (auto [var, sub] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"},
                            std::pair{"XDG_STATE_HOME", "state"}}) {
      const std::string folder = (std::filesystem::path(setup.DataDir) / sub).string();
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(folder) / "opencode", ec);
      if (ec) return Err("каталог сервера {}: {}", folder, ec.message());
      own.emplace_back(var, folder);
    }
    std::error_code ec;
    std::filesystem::permissions(setup.DataDir, std::filesystem::perms::owner_all, ec);
    // The user's provider credentials, where the server looks for them: bound over an empty
    // file in namespaces, a link elsewhere.
    const std::filesystem::path auth =
        std::filesystem::path(xdgDir("XDG_DATA_HOME", ".local/share")) / "opencode" / "auth.json";
    const std::filesystem::path mine = std::filesystem::path(setup.DataDir) / "data" / "opencode" / "auth.json";
    const bool bound = sb.Mode != SandboxMode::Off && !sb.Bwrap.empty();
    const auto st = std::filesystem::symlink_status(mine, ec);
    const bool placeholder = st.type() == std::filesystem::file_type::regular && std::filesystem::file_size(mine, ec) == 0;
    if (st.type() == std::filesystem::file_type::symlink || (placeholder && !bound)) std::filesystem::remove(mine, ec);
    if (!bound && std::filesystem::is_regular_file(auth) && !std::filesystem::exists(mine)) {
      std::filesystem::create_symlink(auth, mine, ec);
    }
  }
  auto unconfined = [&](const std::string& how) {
    launch.env.insert(launch.env.end(), own.begin(), own.end());
    out.How = how;
    return Error();
  };
  if (sb.Mode == SandboxMode::Off) return unconfined("без изоляции (opencode.sandbox: off)");
  if (sb.Bwrap.empty() && sb.Mode == SandboxMode::Required) {
    return Err("изоляция агентов невозможна ({}); opencode.sandbox: required — сервер агентов не запущен",
               sb.NoNamespaces.empty() ? std::string("bubblewrap не найден") : sb.NoNamespaces);
  }
  // Auto without namespaces: Landlock alone, or nothing where the kernel lacks it (the start said so).
  if (sb.Bwrap.empty() && base::LandlockABI() < 1) return unconfined("без изоляции: система её не предоставляет");

  // From here on every step must hold: a server is confined as the start found possible, or
  // it does not start.
  const std::string dir = realPath(setup.Dir.empty() ? "." : setup.Dir);
  if (dir.empty()) return Err("каталог {} недоступен", setup.Dir);
  std::vector<GrantedFolder> checkouts;
  for (const auto& c : setup.Checkouts) {
    struct stat st {};
    if (::lstat(c.c_str(), &st) != 0) {
      // A checkout never made (its clone failed) has nothing to grant: the post-mortem still runs.
      if (errno == ENOENT) continue;
      return Err("checkout {}: {}", c, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Err("checkout {}: не каталог", c);
    checkouts.push_back({c, st.st_dev, st.st_ino});
  }
  // The environment by allow-list: nothing that reaches the user's agents, bus, display or our
  // secrets; only what the agent server and the model provider need.
  std::set<std::string> set;
  for (const auto& [k, v] : launch.env) set.insert(k);
  for (const auto& [k, v] : own) set.insert(k);
  auto env = ConfinedEnv(sb, WithheldNames(setup.WithheldEnv), set, EnvFor::Agents);
  env.insert(env.end(), own.begin(), own.end());
  launch.env.insert(launch.env.end(), env.begin(), env.end());
  launch.inheritEnv = false;

  Error err = sb.Bwrap.empty() ? landlockAlone(setup, launch, out, dir, checkouts)
                               : namespaces(setup, launch, out, dir, checkouts);
  if (err) return err;
  out.Granted = std::move(checkouts);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  std::string names;
  for (const auto& f : *out.Granted) names += (names.empty() ? "" : ", ") + std::filesystem::path(f.path).filename().string();
  Log("opencode serve: изоляция{}: {}; в {} агентам видны {}: {} (подготовка {} мкс)",
      setup.Scope.empty() ? std::string() : " (" + setup.Scope + ")", out.How, dir,
      setup.CheckoutsWritable ? "на запись" : "только на чтение", names.empty() ? std::string("—") : names,
      took.count());
  return {};
}

}  // namespace corvantis::opencode
