// The window with a log flood: 100 000 lines a second for 10 seconds go through the real log
// path (log writer, log bus, controller, window) while a timer on the interface thread measures
// how long that thread is ever kept from running. Also the resident memory of the idle window.
// Then 400 task status changes with 1 000 tasks in the store: the interface thread's time per
// event (the store is read on the window's own reading thread).
// Prints the figures and ends with status 1 when a target is missed:
//   longest stall of the interface thread < 50 ms; log text within its 10 MiB budget;
//   resident memory of the idle window < 80 MB; 50 lines handed to an idle log panel at once
//   take it under 10 ms (they only queue; the panel shows them later in one refresh).
// On a machine busy with other work a gap also holds time the thread only waited for a CPU; the
// longest stretch of the thread's own CPU time, and the longest it was blocked (neither running
// nor waiting for a CPU), are printed beside it to tell the causes apart.
// Options: --rate=N lines per second, --seconds=N. Other arguments are ignored.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include "base/context.h"
#include "desktop/log_panel.h"
#include "desktop/window.h"
#include "events/bus.h"
#include "events/log.h"
#include "storage/storage.h"
#include "ui/controller.h"
#include "ui/db_store.h"

using namespace corvantis;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread, in milliseconds.
double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Time the calling thread has spent runnable but waiting for a CPU, in milliseconds (0 when the
// kernel does not tell).
double threadRunWaitMs() {
  std::ifstream f("/proc/thread-self/schedstat");
  long long onCPU = 0, waited = 0;
  if (!(f >> onCPU >> waited)) return 0;
  return static_cast<double>(waited) / 1e6;
}

long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// Runs the event loop for d while the stall timer is running.
void runFor(std::chrono::milliseconds d) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(d.count()), &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  long rate = 100000;
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rate=", 0) == 0) rate = std::atol(a.c_str() + 7);
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atoi(a.c_str() + 10);
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const auto dir = std::filesystem::temp_directory_path() / ("corvantis-bench-desktop-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Qt wants a runtime directory only its owner can enter.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);

  auto store = storage::Open(base::Background(), (dir / "bench.db").string());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 2;
  }
  const long rssBefore = statusKB("VmRSS:");
  auto made = desktop::New("corvantis-bench", ui::NewDBStore(*store));
  if (!made) {
    std::fprintf(stderr, "window: %s\n", made.error().Message().c_str());
    return 2;
  }
  auto w = *made;
  auto domain = events::New(256);
  auto logs = events::NewLogBus(1024);
  auto controller = ui::New(domain, logs, w);
  controller->Start();
  QWidget* frame = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == "corvantis") frame = top;
  }
  if (!frame) {
    std::fprintf(stderr, "window: no frame\n");
    return 2;
  }
  frame->show();
  auto* logView = frame->findChild<QPlainTextEdit*>("log");

  // The stall meter: a 5 ms timer; any gap beyond that is time the thread was kept busy.
  constexpr int kTickMs = 5;
  QElapsedTimer sinceTick;
  qint64 longest = 0;
  double longestCPU = 0, lastCPU = 0;
  // The longest stretch between ticks the thread neither ran nor waited for a CPU beyond the
  // tick: it was blocked (a lock, a read) rather than crowded out by other programs.
  double longestBlocked = 0, lastWait = 0;
  std::vector<qint64> gaps;
  QTimer meter;
  meter.setTimerType(Qt::PreciseTimer);
  QObject::connect(&meter, &QTimer::timeout, [&] {
    const qint64 gap = sinceTick.restart() - kTickMs;
    if (gap > longest) longest = gap;
    gaps.push_back(gap);
    const double cpu = threadCPUms();
    const double wait = threadRunWaitMs();
    longestCPU = std::max(longestCPU, cpu - lastCPU);
    longestBlocked = std::max(longestBlocked, static_cast<double>(gap) - (cpu - lastCPU) - (wait - lastWait));
    lastCPU = cpu;
    lastWait = wait;
  });

  runFor(std::chrono::milliseconds(1000));
  const long idleRSS = statusKB("VmRSS:");

  sinceTick.start();
  lastCPU = threadCPUms();
  lastWait = threadRunWaitMs();
  const double cpuStart = lastCPU;
  meter.start(kTickMs);
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  auto writer = events::NewLogWriter(logs->Inner());
  std::thread producer([&] {
    const char* levels[] = {"", "", "", "warning: ", "error: ", "debug: "};
    const auto t0 = Clock::now();
    long n = 0;
    std::string line;
    while (!stop.load(std::memory_order_relaxed)) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      if (elapsed >= seconds) break;
      const long due = static_cast<long>(elapsed * static_cast<double>(rate));
      if (n >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      for (; n < due; ++n) {
        line = "2026/01/02 03:04:05 worker: ";
        line += levels[n % 6];
        line += "задача #" + std::to_string(n % 997) + " строка " + std::to_string(n) +
                " — прогон агента dev, сессия ses_0123456789abcdef\n";
        writer->Write(line);
      }
    }
    written.store(n);
  });
  const auto start = Clock::now();
  runFor(std::chrono::milliseconds(seconds * 1000 + 300));
  stop.store(true);
  producer.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double guiCPU = threadCPUms() - cpuStart;
  runFor(std::chrono::milliseconds(500));  // the last lines and refresh
  meter.stop();

  std::sort(gaps.begin(), gaps.end());
  const qint64 p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
  const long peakRSS = statusKB("VmHWM:");
  const long rssNow = statusKB("VmRSS:");
  const std::size_t budget = ui::LogBuffer::kPanelBudget;

  std::printf("desktop log flood: %ld lines written in %.1f s (%.0f lines/s asked %ld)\n", written.load(), took,
              written.load() / took, rate);
  std::printf("  interface thread: longest stall %lld ms, 99th percentile %lld ms (timer every %d ms); "
              "longest on-CPU stretch between ticks %.1f ms, longest blocked (neither running nor waiting "
              "for a CPU) %.1f ms; %.0f%% of a CPU busy\n",
              static_cast<long long>(longest), static_cast<long long>(p99), kTickMs, longestCPU, longestBlocked,
              100.0 * guiCPU / (took * 1000.0));
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("  machine load average: %.1f\n", load[0]);
  const std::size_t viewChars = static_cast<std::size_t>(logView->document()->characterCount());
  std::printf("  log view: %d lines, %zu characters (budget %zu bytes)\n", logView->document()->blockCount(),
              viewChars, budget);
  std::printf("  resident memory: %ld kB before the window, %ld kB idle with it, %ld kB after, peak %ld kB\n",
              rssBefore, idleRSS, rssNow, peakRSS);

  // Appending only queues: a burst costs its caller next to nothing.
  long long burstUs = 0;
  {
    desktop::LogPanel idle;
    const auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) idle.Append("info", "line " + std::to_string(i));
    burstUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  }
  std::printf("  50 lines appended to an idle log panel in %lld us\n", burstUs);

  // Store events with 1 000 tasks in the store: the interface thread's time per event, the
  // reads being done on the window's own reading thread.
  storage::Task sample;
  for (int i = 0; i < 1000; ++i) {
    storage::Task t;
    t.ChatID = i % 2 ? "ui://sess-1" : "424242";
    t.Title = "задача " + std::to_string(i);
    t.Goal = "цель";
    if (auto id = (*store)->CreateTask(base::Background(), t); !id) return 2;
    sample = t;
  }
  runFor(std::chrono::milliseconds(500));
  const qint64 floodLongest = longest;
  constexpr int kEvents = 400;
  const double idleStart = threadCPUms();
  runFor(std::chrono::milliseconds(2000));
  const double idleCPU = threadCPUms() - idleStart;
  longest = 0;
  longestCPU = 0;
  longestBlocked = 0;
  sinceTick.restart();
  lastCPU = threadCPUms();
  lastWait = threadRunWaitMs();
  meter.start(kTickMs);
  const double evStart = threadCPUms();
  const auto evWall = Clock::now();
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      domain->Publish(events::TaskStatusChanged{sample.ID - (i % 1000), "approved", "running"});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    published.store(true);
  });
  // Joined only once done: a join while it still publishes would be a stall of our own making.
  while (!published.load()) runFor(std::chrono::milliseconds(20));
  publisher.join();
  runFor(std::chrono::milliseconds(500));
  meter.stop();
  // Less what the idle loop costs over the same time (measured over 2 s above).
  const double evSeconds = std::chrono::duration<double>(Clock::now() - evWall).count();
  const double evCPU = threadCPUms() - evStart - idleCPU * evSeconds / 2.0;
  controller->Close();
  std::printf("store events with 1000 tasks: %d status changes 5 ms apart; interface thread %.2f ms per event, "
              "longest stall %lld ms, longest on-CPU stretch between ticks %.1f ms, longest blocked %.1f ms\n",
              kEvents, std::max(0.0, evCPU) / kEvents, static_cast<long long>(longest), longestCPU, longestBlocked);

  bool ok = true;
  if (burstUs >= 10000) {
    std::printf("  MISSED: 50 appends took %lld us (target under 10 ms)\n", burstUs);
    ok = false;
  }
  if (floodLongest >= 50 || longest >= 50) {
    std::printf("  MISSED: a stall of %lld ms (target under 50 ms)\n",
                static_cast<long long>(std::max(floodLongest, longest)));
    ok = false;
  }
  if (viewChars > budget) {
    std::printf("  MISSED: log text over its budget\n");
    ok = false;
  }
  if (idleRSS >= 80 * 1024) {
    std::printf("  MISSED: idle resident memory %ld kB (target under 80 MB)\n", idleRSS);
    ok = false;
  }
  w.reset();
  (void)(*store)->Close();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
