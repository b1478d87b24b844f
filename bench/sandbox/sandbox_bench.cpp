// What a sandbox adds to an agent server's start: a task server of the stand-in started (until it
// answers its health check with its password) and stopped through the pool, unconfined and in
// its own namespaces with Landlock inside; and the bare cost of entering the namespaces, a
// program that does nothing run directly and under bubblewrap.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <unistd.h>

#include "base/log.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "opencode/pool.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;

const std::string kAgentServer = CORVANTIS_FIXTURES_DIR "/agent_server/agent_server";

struct quietLog : base::LogOutput {
  void Write(std::string_view) override {}
};

int freeBase() {
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    int base = std::uniform_int_distribution<int>(20000, 59000)(rng);
    if (opencode::PortFree("127.0.0.1", base)) return base;
  }
}

// Arg 0: unconfined; 1: bubblewrap and Landlock.
void BM_TaskServerStart(benchmark::State& state) {
  base::SetLogOutput(std::make_shared<quietLog>());
  const bool sandboxed = state.range(0) == 1;
  std::string bwrap;
  if (sandboxed) {
    auto found = base::FindBubblewrap();
    if (!found) {
      state.SkipWithError(found.error().Message().c_str());
      return;
    }
    bwrap = *found;
  }
  const fs::path root = fs::temp_directory_path() / ("sandbox-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "svc");
  fs::create_directories(root / ".opencode" / "agents");
  opencode::PoolOptions po;
  po.Bin = kAgentServer;
  po.RootDir = root.string();
  po.BasePort = freeBase();
  po.PollInterval = std::chrono::milliseconds(100);
  po.Stdout = [](std::string_view) {};
  po.DataRoot = (root / "data").string();
  po.Sandbox.Mode = sandboxed ? opencode::SandboxMode::Required : opencode::SandboxMode::Off;
  po.Sandbox.Bwrap = bwrap;
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) po.Sandbox.PassEnv.emplace_back(v);
  auto pool = opencode::NewPool(po);
  int64_t id = 0;
  for (auto _ : state) {
    auto srv = pool->EnsureTask(base::Background(), root.string(), ++id, {(root / "svc").string()},
                                opencode::CheckoutAccess::Write);
    if (!srv) {
      state.SkipWithError(srv.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    pool->EndTask(id, std::nullopt);
    state.ResumeTiming();
  }
  pool->Close();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_TaskServerStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Arg 0: /bin/true run directly; 1: the same in namespaces with the Landlock network ruleset.
void BM_EnterNamespaces(benchmark::State& state) {
  const bool sandboxed = state.range(0) == 1;
  base::ProcessOptions launch{.program = "/bin/true", .endWithUs = true};
  int ruleset = -1;
  if (sandboxed) {
    auto found = base::FindBubblewrap();
    if (!found) {
      state.SkipWithError(found.error().Message().c_str());
      return;
    }
    base::NamespaceView view;
    view.system = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"};
    launch.program = *found;
    launch.args = base::BwrapArgs(view);
    launch.args.push_back("/bin/true");
    auto made = base::LandlockNetRuleset(4096);
    ruleset = made.value_or(-1);
    launch.landlockRuleset = ruleset;
    launch.keepCapabilities = true;
  }
  for (auto _ : state) {
    auto out = base::Run(base::Background(), launch);
    if (!out || out->exitCode != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  if (ruleset >= 0) ::close(ruleset);
}
BENCHMARK(BM_EnterNamespaces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
