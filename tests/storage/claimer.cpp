// A worker process stand-in for the claim race: N threads, each with its own connection to the
// store, claim until no approved task is left and print every task id they got, one a line.
// All threads of all processes start together: each process says it is connected by making
// DIR/ready-NAME, then waits for DIR/go.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "storage/storage.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: claimer STORE THREADS NAME DIR\n");
    return 2;
  }
  const std::string target = argv[1];
  const int threads = std::atoi(argv[2]);
  const std::string name = argv[3];
  const std::filesystem::path dir = argv[4];
  auto ctx = corvantis::base::Background();
  std::mutex outMu;
  int failures = 0;
  std::latch connected(threads);
  std::latch go(1);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      auto store = corvantis::storage::Open(ctx, target);
      connected.count_down();
      go.wait();
      if (!store) {
        std::lock_guard lk(outMu);
        std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
        ++failures;
        return;
      }
      const std::string owner = name + "-" + std::to_string(i);
      for (;;) {
        auto c = (*store)->ClaimTask(ctx, owner, std::chrono::seconds(60));
        std::lock_guard lk(outMu);
        if (!c) {
          std::fprintf(stderr, "claim: %s\n", c.error().Message().c_str());
          ++failures;
          return;
        }
        if (!c->has_value()) break;
        std::printf("%lld\n", static_cast<long long>((*c)->Task.ID));
      }
      (void)(*store)->Close();
    });
  }
  connected.wait();
  std::ofstream(dir / ("ready-" + name)).close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(dir / "go") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  go.count_down();
  for (auto& t : ts) t.join();
  return failures == 0 ? 0 : 1;
}
