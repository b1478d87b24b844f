// Messages per second through the router: 1000 users x 100 messages from one channel thread,
// a handler that only checks each user's order.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "chat/router.h"

namespace {

using namespace corvantis;

constexpr int kUsers = 1000;
constexpr int kMessages = 100;

class BenchChannel : public chat::Channel, public std::enable_shared_from_this<BenchChannel> {
 public:
  base::Error Ask(const base::ContextPtr&, const chat::Address&, const chat::Message&) override { return {}; }
  base::Error Close() override { return {}; }
  void OnMessage(chat::Handler h) override { handler_ = std::move(h); }
  base::Error Run(const base::ContextPtr&) override { return {}; }
  base::Error Send(const base::ContextPtr&, const chat::Address&, const chat::Message&) override { return {}; }
  void Push(chat::Incoming in) { handler_(std::move(in)); }

 private:
  chat::Handler handler_;
};

int parseInt(std::string_view s) {
  int v = -1;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

void BM_RouterThroughput(benchmark::State& state) {
  const int64_t total = int64_t{kUsers} * kMessages;
  int64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A user's messages are never handled concurrently, and each worker takes a user under its
    // lock, so plain per-user counters are enough.
    std::vector<int> next(kUsers, 0);
    std::atomic<int64_t> outOfOrder{0};
    std::atomic<int64_t> finished{0};
    std::mutex doneMu;
    std::condition_variable doneCv;
    auto router = chat::NewRouter([&](chat::Incoming in) {
      int user = parseInt(std::string_view(in.UserID).substr(1));
      int seq = parseInt(in.Msg.Text);
      if (seq != next[user]++) outOfOrder.fetch_add(1, std::memory_order_relaxed);
      if (finished.fetch_add(1) + 1 == total) {
        std::lock_guard lk(doneMu);
        doneCv.notify_all();
      }
    });
    auto ch = std::make_shared<BenchChannel>();
    if (router->Attach(ch)) state.SkipWithError("attach failed");
    std::vector<chat::Incoming> batch;
    batch.reserve(total);
    // Interleaved: every message finds its user idle and goes through the job queue.
    // Grouped: a user's messages arrive back to back and pile up behind the first.
    const bool interleaved = state.range(0) == 0;
    for (int i = 0; i < kMessages * kUsers; ++i) {
      int u = interleaved ? i % kUsers : i / kMessages;
      int m = interleaved ? i / kUsers : i % kMessages;
      // Appending, not operator+, sidesteps a false -Wrestrict of GCC 12 at -O3.
      std::string id(1, 'u');
      id.append(std::to_string(u));
      std::string addr("tg://");
      addr.append(id);
      batch.push_back(chat::Incoming{std::move(id), std::move(addr), chat::Message{std::to_string(m)}, ch});
    }
    state.ResumeTiming();

    for (auto& in : batch) ch->Push(std::move(in));
    bool done = false;
    {
      std::unique_lock lk(doneMu);
      done = doneCv.wait_for(lk, std::chrono::seconds(30), [&] { return finished.load() == total; });
    }

    state.PauseTiming();
    if (!done) state.SkipWithError("messages not processed in time");
    if (outOfOrder.load() != 0) state.SkipWithError("a user's messages were handled out of order");
    handled += total;
    router.reset();
    state.ResumeTiming();
  }
  state.counters["msgs_per_sec"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RouterThroughput)
    ->ArgName("grouped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
