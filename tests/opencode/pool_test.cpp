#include "opencode/pool.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/defer.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pidfile.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "opencode/client.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"
#include "testutil/files.h"
#include "testutil/skip.h"
#include "base/format.h"

namespace corvantis::opencode {
namespace {

using testutil::WaitUntil;
using testutil::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// AgentServerIn compares this text with the target of /proc/<pid>/exe, which the kernel gives
// fully resolved, so the path must contain no symbolic link.
const std::string kAgentServer = CORVANTIS_FIXTURES_DIR "/agent_server/agent_server";

std::shared_ptr<testutil::LogCapture> InstallLog() { return testutil::LogCapture::Install(); }

// A listening socket standing for another program on the port; -1 when the port was taken.
int Occupy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Without SO_REUSEADDR or SO_REUSEPORT a port another socket listens on makes bind fail. A
  // failed socket() ends here too, as bind refuses the descriptor -1. Once listen succeeds the
  // kernel completes connections by itself, though nothing ever calls accept.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A base port in a quiet range, so parallel test programs do not fight over the default one.
int PickBasePort() {
  std::mt19937 rng(std::random_device{}());
  // Draws again until ten ports in a row are free: 30000 is taken only if 30000 to 30009 all are.
  // The highest base, 59000, leaves room below 65535 for tests that count further up, as
  // NoFreePort does with its hundred.
  for (;;) {
    int base = std::uniform_int_distribution<int>(20000, 59000)(rng);
    bool free = true;
    for (int p = base; p < base + 10 && free; ++p) free = PortFree("127.0.0.1", p);
    if (free) return base;
  }
}

PoolOptions Options(const std::string& root, std::string bin = kAgentServer) {
  PoolOptions o;
  o.Bin = std::move(bin);
  o.RootDir = root;
  o.BasePort = PickBasePort();
  // A short poll lets the crash tests see a restart soon. Tests that need a slower watcher or a
  // shorter wait for health overwrite these two values before NewPool.
  o.PollInterval = 100ms;
  o.HealthTimeout = 10s;
  o.Stdout = [](std::string_view) {};
  return o;
}

// The processes below pid (itself included).
std::vector<int> Tree(int pid) {
  // Pairs of pid and parent pid, gathered in one pass over /proc; the tree is then built from this
  // list alone, without reading /proc again.
  std::vector<std::pair<int, int>> parents;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = testutil::ReadFile(e.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one: "12 (a) b) S 1" leaves " S 1", state S and parent 1.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parents.emplace_back(std::stoi(name), ppid);
  }
  std::vector<int> tree = {pid};
  // Goes by index because push_back may move the vector's storage. Each found process is searched
  // for children in its turn: with the pairs (20,10) and (30,20), pid 10 gives 10, 20, 30, parents
  // ahead of their children.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [p, pp] : parents) {
      if (pp == tree[i]) tree.push_back(p);
    }
  }
  return tree;
}

std::string Cmdline(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s(std::istreambuf_iterator<char>(f), {});
  // The kernel ends every argument with a NUL, the last one too, so the result ends in a space.
  // ProcsOf and the exact comparison in the password test both count on that.
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// A server's processes as /proc shows them: the program serving its port among our descendants
// (the sandbox's bubblewrap where it has one) and that program's process group; zeros while none
// runs.
struct Procs {
  int pgid = 0;
  int program = 0;
};
Procs ProcsOf(const Server& srv) {
  // The space at the end makes the whole number match, also when the port is the last argument.
  const std::string port = " --port " + std::to_string(srv.Port()) + " ";
  // Tree lists parents first, so the outermost process with this port in its arguments wins:
  // bubblewrap comes before the program it was told to run.
  for (int pid : Tree(::getpid())) {
    if (pid == ::getpid() || Cmdline(pid).find(port) == std::string::npos) continue;
    // Gives -1 for a process that ended since it was listed; the search then goes on to the next
    // one.
    const int pgid = ::getpgid(pid);
    if (pgid > 0) return {pgid, pid};
  }
  return {};
}

TEST(Pool, RootServerSkipsBusyPortsAndNeverRetriesThem) {
  TempDir tmp;
  auto opts = Options(tmp.Sub("root"));
  int base = opts.BasePort;
  // With base and base + 1 held, the root must land on base + 2 and the next folder on base + 3.
  int busy1 = Occupy(base), busy2 = Occupy(base + 1);
  ASSERT_GE(busy1, 0);
  ASSERT_GE(busy2, 0);
  auto log = InstallLog();
  auto pool = NewPool(opts);

  ASSERT_FALSE(pool->EnsureRoot(base::Background()));
  auto root = pool->Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Options().Port, base + 2);
  EXPECT_EQ(root->Addr(), "http://127.0.0.1:" + std::to_string(base + 2));
  EXPECT_NE(log->Text().find("opencode: root serve up at " + root->Addr() + " (dir " + opts.RootDir + ")\n"),
            std::string::npos)
      << log->Text();

  auto other = pool->Ensure(base::Background(), tmp.Sub("a"));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_EQ((*other)->Options().Port, base + 3);

  // The ports that were busy stay behind us.
  ::close(busy1);
  ::close(busy2);
  // A search that began again at the base port would now find it free and return base; base + 4
  // shows that the pool only moves forward.
  auto next = pool->Ensure(base::Background(), tmp.Sub("b"));
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ((*next)->Options().Port, base + 4);
  pool->Close();
}

TEST(Pool, ServersGetAPasswordThroughTheEnvironmentOnly) {
  TempDir tmp;
  auto pool = NewPool(Options(tmp.Sub("root")));
  ASSERT_FALSE(pool->EnsureRoot(base::Background()));
  auto root = pool->Root();
  // Options leaves the password empty, so the pool has made one itself.
  EXPECT_EQ(root->Password().size(), 48u);

  // The whole command line is compared, not searched, so any further argument, a password
  // included, would fail here. Other users of the machine can usually read command lines.
  EXPECT_EQ(Cmdline(ProcsOf(*root).program),
            kAgentServer + " serve --hostname 127.0.0.1 --port " + std::to_string(root->Options().Port) + " ");

  Client good;
  good.BaseURL = root->Addr();
  good.Password = root->Password();
  good.WarmupPause = 1ms;
  auto id = good.CreateSession(base::Background(), "dev");
  EXPECT_TRUE(id.has_value()) << id.error().Message();

  // A copy that differs in the password alone, so the 401 can have no other cause.
  Client anonymous = good;
  anonymous.Password = "";
  auto refused = anonymous.CreateSession(base::Background(), "dev");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("opencode api create: status 401: ")) << refused.error().Message();

  // A configured password is used as given.
  TempDir tmp2;
  auto opts = Options(tmp2.Sub("root"));
  opts.Password = "configured";
  auto pool2 = NewPool(opts);
  ASSERT_FALSE(pool2->EnsureRoot(base::Background()));
  EXPECT_EQ(pool2->Root()->Password(), "configured");
}

// The bubblewrap program, or a skip (a failure in CI, which installs it).
#define REQUIRE_BWRAP(var)                                                           \
  auto var##Found = base::FindBubblewrap();                                          \
  if (!var##Found) CORVANTIS_SKIP_UNLESS_CI(var##Found.error().Message());           \
  const std::string var = *var##Found

// The stand-in itself inside srv's sandbox; 0 when there is none.
int AgentServerIn(const Server& srv) {
  // A process group's id is the pid of its leader, so the walk can start from it and reach
  // everything the leader started, through the sandbox's own processes.
  for (int pid : Tree(ProcsOf(srv).pgid)) {
    std::error_code ec;
    // The overload with an error code gives an empty path when the link cannot be read, for
    // instance because the process has just ended, where the other one would throw.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == kAgentServer) return pid;
  }
  return 0;
}

// Mount point -> "ro" or "rw", as the process sees them.
std::map<std::string, std::string> Mounts(int pid) {
  std::map<std::string, std::string> out;
  std::istringstream in(testutil::ReadFile("/proc/" + std::to_string(pid) + "/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, devno, root, point, opts;
    // The sixth field holds the options of this mount and begins with ro or rw: the line "40 30
    // 0:25 / /x ro,nosuid" gives "/x" the value "ro". Where two mounts share a point, the later
    // line replaces the earlier one, as the later mount covers the one below.
    f >> id >> parent >> devno >> root >> point >> opts;
    out[point] = opts.substr(0, 2);
  }
  return out;
}

std::map<std::string, std::string> Environ(int pid) {
  std::map<std::string, std::string> out;
  std::string all = testutil::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\0', pos);
    // The last entry may lack its NUL; it then runs to the end of the text, and pos passes the
    // size and ends the loop.
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(pos, end - pos);
    // Only the first '=' separates, so a value may contain more of them: "A=b=c" gives A the value
    // "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

// Servers inherit this process's environment, so Set has to come before the start. The destructor
// removes the names, also when an assertion leaves the test early. Declared ahead of the pool, it
// is destroyed after it.
struct ScopedEnv {
  std::vector<std::string> names;
  void Set(const std::string& n, const std::string& v) {
    ::setenv(n.c_str(), v.c_str(), 1);
    names.push_back(n);
  }
  ~ScopedEnv() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

// Every server in namespaces of its own: the dialogue's sees no checkout, a task's dev writes
// its own checkouts alone, its reviewer reads them; each has its own password and data folder,
// and an environment without the user's agent, bus or display.
TEST(Sandbox, EachServerSeesItsOwnScopeOnly) {
  REQUIRE_BWRAP(bwrap);
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  testutil::WriteFile(fs::path(root) / ".opencode" / "agents" / "dev.md", "x");
  testutil::WriteFile(fs::path(root) / "opencode.json", "{}");
  // Checkout b is handed to no server, so it must be missing from the mounts of all three, while a
  // differs from one to the next.
  for (const char* repo : {"a", "b"}) fs::create_directories(fs::path(root) / repo / ".git");
  ScopedEnv env;
  env.Set("SSH_AUTH_SOCK", tmp.Sub("agent.sock"));
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus");
  env.Set("DISPLAY", ":0");
  // This one is on no pass list below and is still expected inside; AGENT_SERVER_PROBE gets in
  // through the pattern AGENT_SERVER_*, and UNRELATED_SETTING, which matches nothing, must be
  // gone.
  env.Set("MY_PROVIDER_API_KEY", "k");
  env.Set("AGENT_SERVER_PROBE", "1");
  env.Set("UNRELATED_SETTING", "1");
  auto opts = Options(root);
  opts.Sandbox.Mode = SandboxMode::Required;
  opts.Sandbox.Bwrap = bwrap;
  opts.Sandbox.PassEnv = {"AGENT_SERVER_*", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  opts.Sandbox.Writable.push_back(CORVANTIS_SOURCE_DIR "/cmake");  // a sanitizer build's suppressions
  opts.DataRoot = tmp.Sub("data");
  auto log = InstallLog();
  auto pool = NewPool(opts);
  ASSERT_FALSE(pool->EnsureRoot(base::Background()));
  const std::vector<std::string> checkouts = {root + "/a"};
  auto dev = pool->EnsureTask(base::Background(), root, 7, checkouts, CheckoutAccess::Write);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  // Same folder, task and checkouts as the dev's call; the access alone makes it a second server
  // with a scope of its own.
  auto review = pool->EnsureTask(base::Background(), root, 7, checkouts, CheckoutAccess::Read);
  ASSERT_TRUE(review.has_value()) << review.error().Message();

  struct Case {
    std::shared_ptr<Server> srv;
    std::string scope;
    std::string a;  // how checkout a is mounted; "" not at all
  };
  std::set<std::string> passwords;
  for (const auto& c : {Case{pool->Root(), "dialogue", ""}, Case{*dev, "task-7-dev", "rw"},
                        Case{*review, "task-7-review", "ro"}}) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(c.srv->Options().Scope, c.scope);
    const int pid = AgentServerIn(*c.srv);
    ASSERT_GT(pid, 0);
    auto mounts = Mounts(pid);
    EXPECT_EQ(mounts.count(root + "/a") ? mounts[root + "/a"] : "", c.a);
    EXPECT_EQ(mounts.count(root + "/b"), 0u);
    // operator[] gives "" for a path that is not mounted, so a missing mount fails these
    // comparisons just as a wrong mode does.
    EXPECT_EQ(mounts[root + "/.opencode"], "ro");
    EXPECT_EQ(mounts[root + "/opencode.json"], "ro");
    EXPECT_EQ(mounts[opts.DataRoot + "/" + c.scope], "rw");
    EXPECT_EQ(mounts["/"], "ro");
    // The test's folder is never bound as a whole; under /tmp it is the sandbox's own empty
    // folder, read-only, that holds the binds.
    if (tmp.Path().string().starts_with("/tmp/")) {
      EXPECT_EQ(mounts[tmp.Path().string()], "ro");
    } else {
      EXPECT_EQ(mounts.count(tmp.Path().string()), 0u);
    }
    // Read from the running process, so it shows what the server was really started with, not what
    // the options asked for.
    auto env = Environ(pid);
    for (const char* gone : {"SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "UNRELATED_SETTING"})
      EXPECT_EQ(env.count(gone), 0u) << gone;
    EXPECT_EQ(env["MY_PROVIDER_API_KEY"], "k");
    EXPECT_EQ(env["AGENT_SERVER_PROBE"], "1");
    EXPECT_EQ(env["XDG_DATA_HOME"], opts.DataRoot + "/" + c.scope + "/data");
    EXPECT_EQ(env["OPENCODE_SERVER_PASSWORD"], c.srv->Password());
    passwords.insert(c.srv->Password());
    // A process without CAP_SYS_ADMIN has to set no_new_privs before Landlock lets it restrict
    // itself, so the flag must show in the server's own status.
    if (base::LandlockABI() >= 4) {
      EXPECT_NE(testutil::ReadFile("/proc/" + std::to_string(pid) + "/status").find("NoNewPrivs:\t1"), std::string::npos);
    }
    EXPECT_NE(c.srv->Confinement().find("bubblewrap"), std::string::npos) << c.srv->Confinement();
    EXPECT_TRUE(Server::CheckHealth(base::Background(), c.srv->Addr(), c.srv->Password()));
  }
  // A set keeps equal passwords once, so a size of three proves that no two servers share one.
  EXPECT_EQ(passwords.size(), 3u);
  EXPECT_EQ(pool->Servers().size(), 3u);

  // The dev's server goes with everything in its namespace; the reviewer's stays.
  const auto devTree = Tree(ProcsOf(**dev).pgid);
  pool->EndTask(7, CheckoutAccess::Write);
  for (int pid : devTree) EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << pid;
  EXPECT_GT(AgentServerIn(**review), 0);
  EXPECT_EQ(pool->Servers().size(), 2u);
  // Without an access the call ends whatever the task still has, here the reviewer's server, and
  // leaves the dialogue's running.
  pool->EndTask(7, std::nullopt);
  EXPECT_EQ(pool->Servers().size(), 1u);
  pool->Close();
}

// Once a layer is there, a server whose sandbox cannot be set up does not start, at first or
// after its process ended: never unconfined.
TEST(Sandbox, ASetUpThatFailsStopsTheServerNeverUnconfinesIt) {
  auto bwrapFound = base::FindBubblewrap();
  struct Layer {
    std::string name;
    std::string bwrap;
  };
  // Each layer this machine offers is tried on its own: an empty Bwrap leaves Landlock to do the
  // work even where bubblewrap is installed.
  std::vector<Layer> layers;
  if (bwrapFound) layers.push_back({"bubblewrap", *bwrapFound});
  if (base::LandlockABI() >= 1) layers.push_back({"landlock", ""});
  if (layers.empty()) CORVANTIS_SKIP_UNLESS_CI("neither bubblewrap nor Landlock here");
  for (const auto& layer : layers) {
    SCOPED_TRACE(layer.name);
    TempDir tmp;
    auto opts = Options(tmp.Sub("root"));
    // Auto is the mode that may run without a sandbox when no layer exists, so it is the one that
    // has to prove it does not do so when a layer is there and fails.
    opts.Sandbox.Mode = SandboxMode::Auto;
    opts.Sandbox.Bwrap = layer.bwrap;
    opts.Sandbox.Writable = {CORVANTIS_SOURCE_DIR "/cmake", tmp.Sub("io") + "/sub"};
    fs::create_directories(tmp.Path() / "io" / "sub");
    testutil::WriteFile(tmp.Path() / "file", "");
    auto log = InstallLog();

    auto broken = opts;
    // A path below a regular file can be neither opened nor created, which gives the error "Not a
    // directory" whatever rights the test runs with.
    broken.Sandbox.Writable.push_back((tmp.Path() / "file" / "sub").string());
    auto failing = NewPool(broken);
    base::Error err = failing->EnsureRoot(base::Background());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find((tmp.Path() / "file" / "sub").string() + ": Not a directory"), std::string::npos)
        << err.Message();
    failing->Close();

    auto pool = NewPool(opts);
    base::Error started = pool->EnsureRoot(base::Background());
    ASSERT_FALSE(started) << started.Message();
    auto srv = pool->Root();
    // Kept from before the kill: the last checks need the old group's id when the server has no
    // process any more.
    const int pgid = ProcsOf(*srv).pgid;
    // The agent breaks what the next start needs, then ends its server.
    fs::remove_all(tmp.Path() / "io");
    // A file now stands where the folder was, so the writable path io/sub, fine at the first
    // start, fails at the next one.
    testutil::WriteFile(tmp.Path() / "io", "");
    ASSERT_EQ(::killpg(pgid, SIGKILL), 0);
    // Two failures are awaited, not one, to show that a later attempt does not give up the sandbox
    // either.
    ASSERT_TRUE(WaitUntil([&] { return log->Count("перезапуск не удался") >= 2u; }, 10s)) << log->Text();
    EXPECT_NE(log->Text().find((tmp.Path() / "io" / "sub").string() + ": Not a directory"), std::string::npos)
        << log->Text();
    EXPECT_EQ(ProcsOf(*srv).pgid, 0);
    EXPECT_FALSE(base::IsGroupAlive(pgid));
    pool->Close();
  }
}

// A server whose port someone took while it was down comes back on a fresh one.
TEST(Sandbox, ARestartLeavesAPortSomeoneElseHolds) {
  TempDir tmp;
  auto opts = Options(tmp.Sub("root"));
  // Slower than the usual 100 ms, which leaves the test time to take the port between the kill and
  // the restart.
  opts.PollInterval = 1s;
  auto log = InstallLog();
  auto pool = NewPool(opts);
  ASSERT_FALSE(pool->EnsureRoot(base::Background()));
  auto srv = pool->Root();
  const int port = srv->Port();
  ASSERT_EQ(::killpg(ProcsOf(*srv).pgid, SIGKILL), 0);
  int held = -1;
  // Tried repeatedly because the port stays taken until the killed server's socket is gone.
  ASSERT_TRUE(WaitUntil([&] { return (held = Occupy(port)) >= 0; }, 5s));
  base::Defer unhold([&] { ::close(held); });
  // The port and the process are awaited together, since a new number alone does not yet mean that
  // a server runs there.
  ASSERT_TRUE(WaitUntil([&] { return srv->Port() != port && ProcsOf(*srv).pgid != 0; }, 10s)) << log->Text();
  EXPECT_NE(log->Text().find(base::Format("порт {} занят — сервер (dialogue) переходит на порт {}", port, srv->Port())),
            std::string::npos)
      << log->Text();
  EXPECT_TRUE(WaitUntil([&] { return Server::CheckHealth(base::Background(), srv->Addr(), srv->Password()); }));
  EXPECT_EQ(srv->Addr(), "http://127.0.0.1:" + std::to_string(srv->Port()));
  // The holder of the old port was never asked anything: it would have learnt the password.
  pollfd waiting{.fd = held, .events = POLLIN, .revents = 0};
  // A listening socket polls as readable once a connection waits to be accepted. Nothing here
  // accepts, so any attempt since Occupy would still be queued, and a timeout of 0 is enough to
  // see it.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
  pool->Close();
}

// A checkout made anew under a running confined task server gets a new process, but never
// while another run holds the server: the run that needs it waits, then the server is replaced once.
TEST(Pool, NewCheckoutWaitsForTheServerToBeFree) {
  auto bwrap = base::FindBubblewrap();
  if (!bwrap && base::LandlockABI() < 1) CORVANTIS_SKIP_UNLESS_CI("neither bubblewrap nor Landlock here");
  TempDir tmp;
  const std::string rootDir = tmp.Sub("root");
  const fs::path svc = fs::path(rootDir) / "svc";
  fs::create_directories(svc);
  auto opts = Options(rootDir);
  opts.Sandbox.Mode = SandboxMode::Auto;
  // Empty when bubblewrap is missing; Landlock then confines the server, and the test holds for
  // either layer.
  opts.Sandbox.Bwrap = bwrap.value_or("");
  opts.Sandbox.Writable.push_back(CORVANTIS_SOURCE_DIR "/cmake");  // a sanitizer build's suppressions
  auto log = InstallLog();
  auto pool = NewPool(opts);
  auto made = pool->EnsureTask(base::Background(), rootDir, 3, {svc.string()}, CheckoutAccess::Write);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto srv = *made;
  const int before = ProcsOf(*srv).program;

  // The value returned stands for a run in progress: as long as it is held, the server may not be
  // replaced.
  auto running = srv->CoverCheckouts(base::Background());
  ASSERT_TRUE(running.has_value()) << running.error().Message();
  fs::remove_all(svc);
  // The path is the same but the directory is new. Bind mounts and Landlock rules belong to the
  // directory they were made for, so the running process has no access to this one.
  fs::create_directory(svc);
  // Written by the second thread while this one reads it, hence atomic.
  std::atomic<bool> entered = false;
  std::thread next([&] {
    auto use = srv->CoverCheckouts(base::Background());
    EXPECT_TRUE(use.has_value()) << use.error().Message();
    entered = true;
  });
  // A failed assertion below still lets the waiting caller in and ends its thread.
  base::Defer finish([&] {
    *running = Server::Use();
    if (next.joinable()) next.join();
  });
  // This message, with one run counted, shows that the second caller has come as far as waiting.
  // Without it the two checks below could pass merely because the thread had not begun.
  ASSERT_TRUE(WaitUntil([&] { return log->Count("когда закончатся идущие на нём запуски (1)") == 1u; }, 10s))
      << log->Text();
  EXPECT_FALSE(entered.load());
  EXPECT_EQ(ProcsOf(*srv).program, before) << "the running run was not cut";

  *running = Server::Use();  // the run ends
  // Returns only when the waiting call has got its server, so from here on the replacement is
  // complete and its pid can be compared.
  next.join();
  EXPECT_TRUE(entered.load());
  EXPECT_NE(ProcsOf(*srv).program, before);
  EXPECT_EQ(log->Count("новые каталоги (svc) — перезапускаю сервер"), 1u) << log->Text();
  pool->Close();
}

// Landlock made unavailable to this process (and its children) the way a kernel without it
// would answer: the system call does not exist.
void WithoutLandlock() {
  // Loads the system call's number and compares it: a match goes on to the next instruction, which
  // answers ENOSYS, anything else skips one and is allowed. Refusing the creation of a ruleset is
  // enough, because the other Landlock calls need the descriptor it returns.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
  // process. A filter can never be taken off again, so this belongs in a process that is about to
  // end.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::fprintf(stderr, "seccomp: %s\n", std::strerror(errno));
    // Neither 0 nor 7, so a filter that could not be installed fails both expectations of the
    // death test and does not pass for a result.
    std::_Exit(90);
  }
}

// Runs in the child of a death test and reports through its exit code, 7 for an error and 0 for a
// start, and through stderr. The filter comes first so that the pool and all it starts inherit it.
void StartRootAndExit(SandboxMode mode) {
  WithoutLandlock();
  TempDir tmp;
  auto opts = Options(tmp.Sub("root"));
  opts.Sandbox.Mode = mode;
  auto pool = NewPool(opts);
  base::Error err = pool->EnsureRoot(base::Background());
  std::fprintf(stderr, "%s\n", err ? err.Message().c_str() : "started");
  // Called by hand because _Exit runs no destructors, and a started server would outlive this
  // process.
  pool->Close();
  std::_Exit(err ? 7 : 0);
}

TEST(PoolDeathTest, RequiredConfinementWithoutTheMeansStartsNothing) {
  // This style runs the test program anew for the child instead of going on from a bare fork,
  // which is unreliable once the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression matched against stderr; the dots around the
  // bubblewrap part each stand for any one character.
  EXPECT_EXIT(StartRootAndExit(SandboxMode::Required), ::testing::ExitedWithCode(7),
              "изоляция агентов невозможна .bubblewrap не найден.; opencode.sandbox: required — сервер "
              "агентов не запущен");
  // auto goes on without it (the start said so once).
  EXPECT_EXIT(StartRootAndExit(SandboxMode::Auto), ::testing::ExitedWithCode(0), "started");
}

TEST(Pool, EnsureReusesRegisteredServers) {
  TempDir tmp;
  const std::string rootDir = tmp.Sub("root");
  auto pool = NewPool(Options(rootDir));
  ASSERT_FALSE(pool->EnsureRoot(base::Background()));
  auto root = pool->Root();

  // Three spellings of one folder must lead to one server; a pool that compared the raw text would
  // start more.
  for (const std::string& dir : {rootDir, rootDir + "/", rootDir + "/./"}) {
    auto got = pool->Ensure(base::Background(), dir);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, root) << dir;
  }

  const std::string a = tmp.Sub("a");
  auto first = pool->Ensure(base::Background(), a);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  int pgid = ProcsOf(**first).pgid;
  ASSERT_NE(pgid, 0);
  // Nothing has created x; the path still comes down to a, and the unchanged group id below shows
  // that no second process was started for it.
  auto second = pool->Ensure(base::Background(), a + "//x/..");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ProcsOf(**second).pgid, pgid);
  EXPECT_EQ((*first)->Options().Dir, a);
  EXPECT_EQ(pool->ServerFor(a + "/."), *first);
  // Only looks up: an unknown folder gives null and starts nothing.
  EXPECT_EQ(pool->ServerFor(tmp.Sub("unknown")), nullptr);

  EXPECT_EQ(pool->ServerFor(rootDir), root);
  pool->Close();
}

TEST(Pool, CrashedServerIsRestarted) {
  TempDir tmp;
  auto log = InstallLog();
  auto pool = NewPool(Options(tmp.Sub("root")));
  ASSERT_FALSE(pool->EnsureRoot(base::Background()));
  auto root = pool->Root();
  int pgid = ProcsOf(*root).pgid;
  ASSERT_GT(pgid, 0);

  ASSERT_EQ(::killpg(pgid, SIGKILL), 0);
  // Between the crash and the restart ProcsOf gives zeros, so a group that merely differs from the
  // old one is not enough. The Server object stays the same throughout and the process behind it
  // changes.
  ASSERT_TRUE(WaitUntil([&] { return ProcsOf(*root).pgid != pgid && ProcsOf(*root).pgid != 0; }));
  EXPECT_NE(log->Text().find("opencode serve: процесс упал — перезапускаю\n"), std::string::npos) << log->Text();
  EXPECT_TRUE(WaitUntil([&] { return Server::CheckHealth(base::Background(), root->Addr(), root->Password()); }));
  pool->Close();
}

// The agents a server must list for its folder: a start waits for every one of them, and after
// a crash a caller waits until the restarted server lists them again.
TEST(Pool, ServerIsUpOnceItListsEveryAgentAlsoAfterARestart) {
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  const fs::path agentsDir = fs::path(root) / ".opencode" / "agents";
  fs::create_directories(agentsDir);
  // Four files for the five agents named in the options: postmortem is left out on purpose, so the
  // first start cannot see a complete list.
  for (const char* a : {"analyst", "dev", "reviewer", "chat"}) std::ofstream(agentsDir / (std::string(a) + ".md"));
  ::setenv("AGENT_SERVER_LOAD_MS", "700", 1);
  struct Unset {
    ~Unset() { ::unsetenv("AGENT_SERVER_LOAD_MS"); }
  } unset;
  auto log = InstallLog();
  auto opts = Options(root);
  opts.Agents = {"analyst", "dev", "reviewer", "chat", "postmortem"};
  opts.HealthTimeout = 1500ms;
  const fs::path pidPath = tmp.Path() / "servers.pid";
  opts.Pids = std::make_shared<base::PidFile>(pidPath.string());
  auto pool = NewPool(opts);

  // A missing agent does not fail the start: the wait of 1500 ms runs out, the log says so as
  // 1.5s, and the server is used as it is.
  ASSERT_FALSE(pool->EnsureRoot(base::Background()));
  EXPECT_NE(log->Text().find("каталог " + root + " не загрузился за 1.5s"), std::string::npos) << log->Text();

  // Added before the kill, so the restarted server can list all five.
  std::ofstream(agentsDir / "postmortem.md");
  auto srv = pool->Root();
  const int pgid = ProcsOf(*srv).pgid, oldPid = ProcsOf(*srv).program;
  ASSERT_EQ(::killpg(pgid, SIGKILL), 0);
  // The new process exists from here on but may still be loading, which is just the moment at
  // which Ensure has to hold its caller back.
  ASSERT_TRUE(WaitUntil([&] { return ProcsOf(*srv).pgid != pgid && ProcsOf(*srv).pgid != 0; }));
  auto got = pool->Ensure(base::Background(), root);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, srv);
  // A restart may have moved it to a fresh port.
  httplib::Client cli("127.0.0.1", srv->Port());
  cli.set_basic_auth("opencode", srv->Password());
  // Asked once, right after Ensure, with no retry: a server handed out too early would answer with
  // a shorter list.
  auto res = cli.Get("/api/agent", {{"x-opencode-directory", root}});
  ASSERT_TRUE(res);
  // With exceptions off, a body that is not JSON gives a value that is no object, and the
  // assertion below then prints it.
  auto listed = base::Json::parse(res->body, nullptr, false);
  ASSERT_TRUE(listed.is_object()) << res->body;
  EXPECT_EQ(listed["data"].size(), 5u) << "a caller got the restarted server before it had loaded its agents: "
                                      << res->body;
  // The record follows the restart.
  EXPECT_TRUE(WaitUntil([&] {
    // Each pid is looked for with the line break before it and the space after it, so 123 is not
    // found inside 1234. The new pid must be there and the old one gone in the same reading of the
    // file.
    std::string text = testutil::ReadFile(pidPath);
    return text.find("\n" + std::to_string(ProcsOf(*srv).program) + " ") != std::string::npos &&
           text.find("\n" + std::to_string(oldPid) + " ") == std::string::npos;
  })) << testutil::ReadFile(pidPath);
  pool->Close();
}

TEST(Pool, CloseLeavesNoProcessBehind) {
  TempDir tmp;
  auto opts = Options(tmp.Sub("root"));
  const fs::path pidPath = tmp.Path() / "servers.pid";
  opts.Pids = std::make_shared<base::PidFile>(pidPath.string());
  auto pool = NewPool(opts);
  ASSERT_FALSE(pool->EnsureRoot(base::Background()));
  auto other = pool->Ensure(base::Background(), tmp.Sub("a"));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  // Noted while the servers run; after Close the pool has no root to ask.
  std::vector<int> groups = {ProcsOf(*pool->Root()).pgid, ProcsOf(**other).pgid};
  // Both servers, each with its watcher, are on record while they run.
  const std::string listed = testutil::ReadFile(pidPath);
  for (int pid : {ProcsOf(*pool->Root()).pgid, ProcsOf(*pool->Root()).program, ProcsOf(**other).pgid, ProcsOf(**other).program})
    EXPECT_NE(listed.find("\n" + std::to_string(pid) + " "), std::string::npos) << pid << " not in\n" << listed;

  auto start = std::chrono::steady_clock::now();
  pool->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int g : groups) EXPECT_TRUE(WaitUntil([&] { return !base::IsGroupAlive(g); })) << g;
  EXPECT_EQ(pool->Root(), nullptr);
  // The record itself is removed, not just emptied, once no server is left.
  EXPECT_FALSE(fs::exists(pidPath)) << testutil::ReadFile(pidPath);
  EXPECT_TRUE(base::Is(pool->EnsureRoot(base::Background()), ErrServerClosed));
  pool->Close();  // a second close is harmless
}

TEST(Pool, EndOfTheStartingContextStopsEverything) {
  TempDir tmp;
  auto log = InstallLog();
  auto pool = NewPool(Options(tmp.Sub("root")));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The server's life hangs on the context of this call: cancelling it later, with the pool still
  // open, is enough to end the process.
  ASSERT_FALSE(pool->EnsureRoot(ctx));
  int pgid = ProcsOf(*pool->Root()).pgid;
  cancel();
  EXPECT_TRUE(WaitUntil([&] { return !base::IsGroupAlive(pgid); }));
  // Supervision ended rather than restarting the killed process: once Close has joined the
  // supervising thread, its log holds no restart.
  pool->Close();
  // The word searched for is also the beginning of the message logged at a restart, so either form
  // would be caught.
  EXPECT_EQ(log->Text().find("перезапуск"), std::string::npos) << log->Text();
}

TEST(Pool, StartFailures) {
  TempDir tmp;
  const std::string pidFile = (tmp.Path() / "pid").string();
  const std::string script = (tmp.Path() / "no-health.sh").string();
  {
    // The inner block closes the stream, so the script is complete on disk before it is run; Linux
    // refuses to execute a file still open for writing.
    std::ofstream f(script);
    // The shell notes its own pid, and exec then turns that same process into sleep, so the number
    // in the file still names the running program.
    f << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec sleep 100\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  // A program without the health endpoint: the wait runs out and the process is not left behind.
  auto opts = Options(tmp.Sub("root"), script);
  opts.HealthTimeout = 300ms;
  auto pool = NewPool(opts);
  base::Error err = pool->EnsureRoot(base::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrNotHealthy));
  // The text is compared in full, with the base port in the address, as that port was free and the
  // only one tried.
  EXPECT_EQ(err.Message(), "opencode serve (root): opencode serve http://127.0.0.1:" + std::to_string(opts.BasePort) +
                               ": не стал доступным (v2 healthcheck). Нужен opencode >= 1.18.18 (v2 HTTP API /api/*), "
                               "а не старый бинарь");
  EXPECT_EQ(pool->Root(), nullptr);
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(WaitUntil([&] { return !base::IsGroupAlive(std::stoi(pid)); }));

  // A program that cannot be started; a failed directory leaves no registration behind.
  auto missing = NewPool(Options(tmp.Sub("root2"), "/nonexistent/opencode"));
  const std::string dir = tmp.Sub("d");
  // Asked for with a slash at the end, while the message names the folder without it: errors show
  // the normalized path.
  auto got = missing->Ensure(base::Background(), dir + "/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "opencode serve (" + dir +
                                       "): opencode serve: start /nonexistent/opencode: exec "
                                       "\"/nonexistent/opencode\": No such file or directory");
  EXPECT_EQ(missing->ServerFor(dir), nullptr);
}

TEST(Pool, NoFreePort) {
  TempDir tmp;
  auto opts = Options(tmp.Sub("root"));
  std::vector<int> fds;
  // Takes every port the pool would try. One that Occupy cannot get is held by someone else and
  // just as busy, so only descriptors of our own are kept for closing.
  for (int p = opts.BasePort; p < opts.BasePort + 100; ++p) {
    int fd = Occupy(p);
    if (fd >= 0) fds.push_back(fd);
  }
  auto pool = NewPool(opts);
  base::Error err = pool->EnsureRoot(base::Background());
  EXPECT_TRUE(base::Is(err, ErrNoFreePorts)) << err.Message();
  EXPECT_EQ(err.Message(), "opencode: нет свободных портов в диапазоне");
  for (int fd : fds) ::close(fd);
}

TEST(Server, HealthStatuses) {
  httplib::Server svr;
  int status = 200;
  std::string seenAuth;
  // The handler runs on the server's threads while the test changes status and reads seenAuth, so
  // both are touched only under this lock.
  std::mutex mu;
  svr.Get("/api/health", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seenAuth = req.get_header_value("Authorization");
    res.status = status;
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  // Requests sent before the server accepts would fail for a reason that has nothing to do with
  // the status under test.
  ASSERT_TRUE(WaitUntil([&] { return svr.is_running(); }));
  const std::string addr = "http://127.0.0.1:" + std::to_string(port);

  // Only an answer to our password is our server: 401 and 403 come from someone else on the port.
  for (auto [code, healthy] : {std::pair{200, true}, {401, false}, {403, false}, {404, false}, {500, false}}) {
    {
      std::lock_guard lk(mu);
      status = code;
    }
    EXPECT_EQ(Server::CheckHealth(base::Background(), addr, "pw"), healthy) << code;
  }
  {
    std::lock_guard lk(mu);
    // Holds the header of the last request, the one answered with 500: the password goes along
    // with a health check whatever the answer is.
    EXPECT_EQ(seenAuth, "Basic b3BlbmNvZGU6cHc=");
  }
  // Has to come before the join, because the listening thread returns only once the server is
  // stopped.
  svr.stop();
  t.join();
}

TEST(Server, OutsideServerIsOnlyWatched) {
  auto log = InstallLog();
  int port = PickBasePort();
  ServerOptions outside;
  // The URL is what makes this an outside server. Nothing listens on the port picked, so the
  // health wait of 200 ms runs out.
  outside.URL = "http://127.0.0.1:" + std::to_string(port);
  outside.PollInterval = 50ms;
  outside.HealthTimeout = 200ms;
  auto srv = std::make_shared<Server>(outside);
  base::Error err = srv->Start(base::Background());
  EXPECT_TRUE(base::Is(err, ErrNotHealthy));
  EXPECT_TRUE(err.Message().starts_with("opencode serve " + srv->Options().URL + ": не стал доступным")) << err.Message();

  // Run blocks for as long as it watches, so it gets a thread of its own, and Close below is what
  // lets the join return.
  std::thread run([&] { srv->Run(base::Background()); });
  EXPECT_TRUE(WaitUntil([&] {
    return log->Text().find("opencode serve: внешний сервер " + srv->Options().URL + " недоступен\n") != std::string::npos;
  }));
  srv->Close();
  run.join();
  EXPECT_EQ(ProcsOf(*srv).pgid, 0);
  EXPECT_TRUE(base::Is(srv->Start(base::Background()), ErrNotHealthy));  // outside servers never spawn

  // A closed own server cannot start again.
  ServerOptions ownOpts;
  ownOpts.Bin = kAgentServer;
  Server own(ownOpts);
  // Closed without ever having been started, which already rules out a start.
  own.Close();
  EXPECT_TRUE(base::Is(own.Start(base::Background()), ErrServerClosed));
}

TEST(Pool, RegisterExternalReplacesTheRoot) {
  TempDir tmp;
  const std::string rootDir = tmp.Sub("root");
  auto pool = NewPool(Options(rootDir));
  // Registered with a slash at the end and found below without it, so the folder is normalized on
  // this way in as well.
  pool->RegisterExternal(rootDir + "/", "http://127.0.0.1:1");
  auto root = pool->Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Addr(), "http://127.0.0.1:1");
  auto got = pool->Ensure(base::Background(), rootDir);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, root);
  EXPECT_FALSE(pool->EnsureRoot(base::Background()));  // already there: nothing started
  EXPECT_EQ(ProcsOf(*root).pgid, 0);
}

}  // namespace
}  // namespace corvantis::opencode
