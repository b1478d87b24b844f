// Throughput of the event hand-off and of log capture, each beside a baseline measured in the
// same run, followed by the ratios:
//   bus  / plain queue   events from one publisher through Bus to a Hub handler, against a
//                        plain mutex-and-condition-variable queue feeding the same handler;
//   capture / null sink  lines from base::Log through LogWriter to a Hub handler, against the
//                        same lines written to an output that discards them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "events/hub.h"
#include "events/log.h"

namespace {

using namespace corvantis;
using events::Event;

constexpr int kPerIteration = 10000;  // events (or lines) handed off per benchmark iteration
constexpr int kDomainQueue = 256;
constexpr int kLogQueue = 1024;

// Counts handled items and lets the producer wait until a number has been reached.
class Counter {
 public:
  void Add() {
    if (n_.fetch_add(1, std::memory_order_relaxed) + 1 == target_.load(std::memory_order_relaxed)) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
  void Expect(int64_t more) { target_.fetch_add(more, std::memory_order_relaxed); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_.load(std::memory_order_relaxed) >= target_.load(std::memory_order_relaxed); });
  }

 private:
  std::atomic<int64_t> n_{0};
  std::atomic<int64_t> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

Event sampleEvent(int64_t id) { return events::TaskStatusChanged{id, "running", "success"}; }

void BM_BusToHub(benchmark::State& state) {
  auto bus = events::New(kDomainQueue);
  auto hub = events::NewHub(bus);
  Counter done;
  int64_t sum = 0;
  events::On<events::TaskStatusChanged>(*hub, [&](events::TaskStatusChanged e) {
    sum += e.ID;
    done.Add();
  });
  hub->Start();
  const Event ev = sampleEvent(1);
  for (auto _ : state) {
    done.Expect(kPerIteration);
    for (int i = 0; i < kPerIteration; ++i) bus->Publish(ev);
    done.Wait();
  }
  hub->Close();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

// The textbook bounded queue: one lock, two condition variables, one item per hand-off.
class PlainQueue {
 public:
  explicit PlainQueue(size_t cap) : cap_(cap) {}
  void Push(Event ev) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_ || closed_; });
    q_.push_back(std::move(ev));
    lk.unlock();
    notEmpty_.notify_one();
  }
  bool Pop(Event& out) {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return true;
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Event> q_;
  bool closed_ = false;
};

void BM_PlainQueue(benchmark::State& state) {
  PlainQueue q(kDomainQueue);
  Counter done;
  int64_t sum = 0;
  std::function<void(events::TaskStatusChanged)> handler = [&](events::TaskStatusChanged e) {
    sum += e.ID;
    done.Add();
  };
  std::thread consumer([&] {
    Event ev;
    while (q.Pop(ev)) handler(std::get<events::TaskStatusChanged>(std::move(ev)));
  });
  const Event ev = sampleEvent(1);
  for (auto _ : state) {
    done.Expect(kPerIteration);
    for (int i = 0; i < kPerIteration; ++i) q.Push(ev);
    done.Wait();
  }
  q.Close();
  consumer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

class NullOutput : public base::LogOutput {
 public:
  void Write(std::string_view data) override { bytes_ += data.size(); }
  size_t bytes_ = 0;
};

// Restores the process logger's output when a benchmark ends.
struct OutputGuard {
  std::shared_ptr<base::LogOutput> old = base::GetLogOutput();
  ~OutputGuard() { base::SetLogOutput(old); }
};

void logSample(int i) { base::Log("worker: task {}: review round {} finished: verdict {}", i, 2, "approved"); }

void BM_LogNullSink(benchmark::State& state) {
  OutputGuard guard;
  auto sink = std::make_shared<NullOutput>();
  base::SetLogOutput(sink);
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; ++i) logSample(i);
  }
  benchmark::DoNotOptimize(sink->bytes_);
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

void BM_LogCapture(benchmark::State& state) {
  OutputGuard guard;
  auto logs = events::NewLogBus(kLogQueue);
  auto hub = events::NewHub(logs->Inner());
  Counter done;
  size_t chars = 0;
  events::On<events::LogLine>(*hub, [&](events::LogLine l) {
    chars += l.Text.size() + l.Level.size();
    done.Add();
  });
  hub->Start();
  base::SetLogOutput(events::NewLogWriter(logs->Inner()));
  for (auto _ : state) {
    done.Expect(kPerIteration);
    for (int i = 0; i < kPerIteration; ++i) logSample(i);
    done.Wait();
  }
  hub->Close();
  benchmark::DoNotOptimize(chars);
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

BENCHMARK(BM_BusToHub)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogNullSink)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogCapture)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's rate (the median when repeated).
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string& name = r.run_name.function_name;
      // Items per second of the benchmark thread's own CPU time: what the publishing (logging)
      // thread pays, apart from how a busy machine schedules the consumer thread.
      const double cpuTime = r.GetAdjustedCPUTime();
      const double cpuRate = cpuTime > 0 ? kPerIteration / cpuTime : 0;  // per time unit; ratios only
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") {
          medians_[name] = it->second;
          cpuMedians_[name] = cpuRate;
        }
      } else {
        last_[name] = it->second;
        cpuLast_[name] = cpuRate;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double CPURate(const std::string& name) const {
    if (auto it = cpuMedians_.find(name); it != cpuMedians_.end()) return it->second;
    if (auto it = cpuLast_.find(name); it != cpuLast_.end()) return it->second;
    return 0;
  }
  double Rate(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = last_.find(name); it != last_.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> medians_, last_, cpuMedians_, cpuLast_;
};

void printRatio(const RateReporter& rep, const char* label, const char* a, const char* b, const char* target) {
  double ra = rep.Rate(a), rb = rep.Rate(b);
  if (ra <= 0 || rb <= 0) return;
  std::printf("%-34s %.2f  (%s %.0f/s, %s %.0f/s; %s)\n", label, ra / rb, a, ra, b, rb, target);
  double ca = rep.CPURate(a), cb = rep.CPURate(b);
  if (ca > 0 && cb > 0) std::printf("%-34s %.2f  (per publishing-thread CPU time)\n", "", ca / cb);
}

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise: five interleaved repetitions, medians only, so both sides of a ratio
  // see the same machine load.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool custom = false;
  for (int i = 1; i < argc; ++i) custom |= std::string(argv[i]).starts_with("--benchmark_repetitions");
  if (!custom) {
    args.insert(args.begin() + 1, {reps.data(), interleave.data(), aggregates.data()});
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RateReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::printf("\n");
  printRatio(rep, "bus to hub / plain queue:", "BM_BusToHub", "BM_PlainQueue", "target >= 0.70");
  printRatio(rep, "null sink / log capture (cost x):", "BM_LogNullSink", "BM_LogCapture", "target <= 2.00");
  return 0;
}
