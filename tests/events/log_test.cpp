/*
 * Checks how raw text written to a LogWriter becomes LogLine events with a level, and how the
 * level is chosen. The bus tests subscribe or register a handler first, then write, then compare
 * level and text pairs; the queue-based ones empty their queue with drain once writing has ended.
 * The classifier tests need no bus: they hold ClassifyLevel against a fixed table and against
 * referenceLevel, a plain substring search over ranked marker groups, on thousands of generated
 * lines.
 */
#include "events/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "events/hub.h"

#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis::events {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;  // level, text

// Stops at the first empty receive instead of waiting, so it must run after the writes it should
// see. std::get throws if another event type is queued, which limits it to buses that carry log
// lines alone.
Lines drain(Queue& q) {
  Lines out;
  while (auto ev = q.TryReceive()) {
    const auto& l = std::get<LogLine>(*ev);
    out.emplace_back(l.Level, l.Text);
  }
  return out;
}

// Text after the last line feed stays in the writer until a later write ends it. With "ab", "cd",
// "ef\ngh", "\n" the third write completes "abcdef" and the fourth completes "gh".
TEST(LogWriterTest, SplitsWritesIntoPublishedLines) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"two lines in one write", {"app: one\napp: two\n"}, {{"info", "app: one"}, {"info", "app: two"}}},
      {"partial line completed later", {"abc", "def\n"}, {{"info", "abcdef"}}},
      {"unterminated line is held back", {"abc"}, {}},
      {"line spread over three writes", {"ab", "cd", "ef\ngh", "\n"}, {{"info", "abcdef"}, {"info", "gh"}}},
      {"crlf loses its carriage return", {"worker: failed\r\n"}, {{"error", "worker: failed"}}},
      {"carriage return split from its line feed", {"x\r", "\n"}, {{"info", "x"}}},
      {"only one carriage return is dropped", {"x\r\r\n"}, {{"info", "x\r"}}},
      {"carriage-return-only line is not published", {"\r\n"}, {}},
      {"empty lines are skipped", {"\n\nx\n\n"}, {{"info", "x"}}},
      {"empty write", {""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus and writer for each case, so that the "abc" one case leaves unfinished cannot
    // become the start of the next case's first line.
    auto bus = New(64);
    auto [q, cancel] = bus->Subscribe();
    LogWriter w(bus);
    for (const auto& s : c.writes) w.Write(s);
    EXPECT_EQ(drain(*q), c.want);
    cancel();
  }
}

TEST(LogWriterTest, ConcurrentWritesNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 200;
  // Nothing reads the queue until the threads have joined, so the bus gets a slot for each line: 4
  // * 200 * 3 = 2400.
  auto bus = New(kThreads * kWrites * 3);
  auto [q, cancel] = bus->Subscribe();
  auto w = NewLogWriter(bus);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; w can be a reference because
    // the joins below come before it goes out of scope.
    ts.emplace_back([&w, t] {
      for (int k = 0; k < kWrites; ++k) {
        std::string p = "t" + std::to_string(t) + "-" + std::to_string(k) + "-";
        // All three lines go out in one Write. Separate calls could mix with other threads, and
        // the check for adjacent a, b and c would mean nothing.
        w->Write(p + "a\n" + p + "b\n" + p + "c\n");
      }
    });
  }
  for (auto& t : ts) t.join();

  Lines got = drain(*q);
  // Fatal on purpose: the loop below reads got[i + 1] and got[i + 2], which stay in range when the
  // size is this multiple of three.
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kWrites * 3));
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < got.size(); i += 3) {
    const std::string& first = got[i].second;
    // Dropping the last letter leaves the prefix of the write: "t2-17-a" gives "t2-17-".
    std::string p = first.substr(0, first.size() - 1);
    ASSERT_EQ(got[i + 1].second, p + "b") << "line " << i;
    ASSERT_EQ(got[i + 2].second, p + "c") << "line " << i;
    // Reads a single digit, so kThreads must not go above 10.
    int t = first[1] - '0';
    // Threads may alternate between groups of three, but each thread's own writes must arrive in
    // the order it made them; next[t] is the k expected from thread t.
    EXPECT_EQ(p, "t" + std::to_string(t) + "-" + std::to_string(next[t]) + "-");
    ++next[t];
  }
  cancel();
}

TEST(LogWriterTest, LevelsReachHubHandlersAndPublishedLinesKeepTheirs) {
  // One slot, so every record reuses the slot the previous one left behind.
  auto bus = New(1);
  auto hub = NewHub(bus);
  std::mutex mu;
  std::condition_variable cv;
  Lines got;
  On<LogLine>(*hub, [&](LogLine l) {
    // The test thread reads got while it waits, so both sides take mu.
    std::lock_guard lk(mu);
    got.emplace_back(l.Level, l.Text);
    cv.notify_all();
  });
  hub->Start();
  LogWriter w(bus);
  w.Write("worker: clone failed\n");
  bus->Publish(LogLine{"debug", "set by hand"});  // a published line keeps the level it carries
  w.Write("opencode: WARN slow\nplain\n");
  const Lines want = {
      {"error", "worker: clone failed"}, {"debug", "set by hand"}, {"warning", "opencode: WARN slow"}, {"info", "plain"}};
  std::unique_lock lk(mu);
  // The result is not checked: after a timeout the comparison below fails and prints what did
  // arrive. Using >= lets a surplus line show up there as well.
  cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= want.size(); });
  EXPECT_EQ(got, want);
  // A handler that is still running needs mu, so the lock is given up before the hub is closed.
  lk.unlock();
  hub->Close();
}

TEST(LogWriterTest, CapturesProcessLoggerLinesWithPrefix) {
  class Null : public base::LogOutput {
   public:
    void Write(std::string_view) override {}
  };
  auto bus = New(16);
  auto [q, cancel] = bus->Subscribe();
  auto old = base::GetLogOutput();
  base::SetLogOutput(base::FanOut({std::make_shared<Null>(), NewLogWriter(bus)}));
  base::Log("worker: task {}: clone failed: {}", 7, "exit 128");
  base::Log("app: started");
  // Put back before the first assertion, since a failing ASSERT returns at once and would leave
  // the test's writer as the output of the whole process.
  base::SetLogOutput(old);

  Lines got = drain(*q);
  ASSERT_EQ(got.size(), 2u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(got[0].second, prefix)) << got[0].second;
  EXPECT_TRUE(got[0].second.ends_with(" worker: task 7: clone failed: exit 128")) << got[0].second;
  EXPECT_EQ(got[0].first, "error");
  EXPECT_TRUE(got[1].second.ends_with(" app: started"));
  EXPECT_EQ(got[1].first, "info");
  cancel();
}

// Debug words win over warning words, and those over error words, wherever they stand: "tracer:
// error while saving" is debug because "tracer" contains "trace".
TEST(ClassifyLevelTest, FirstMatchingGroupDecides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024/05/01 10:00:00 worker: task 3: dev run failed: exit 1", "error"},
      {"2024/05/01 10:00:00 tracer: error while saving", "debug"},
      {"worker: backtrace follows", "debug"},
      {"app: DEBUG mode on", "debug"},
      {"opencode: warn: retry failed", "warning"},
      {"update: WARNING: no release", "warning"},
      {"ui: ПРЕДУПРЕЖДЕНИЕ: мало места", "warning"},
      {"ui: предупреждаю", "warning"},
      {"telegram: ОШИБКА сети", "error"},
      {"telegram: Ошибки нет", "error"},
      {"app: Failure to start", "error"},
      {"corvantis: FATAL", "error"},
      {"panic: nil map", "error"},
      {"app: errors: 2", "error"},
      {"app: started, erro", "info"},
      {"analyst: ready", "info"},
      {"", "info"},
      {"bad bytes \xff\xfe ПРЕДУПРЕЖ", "warning"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ClassifyLevel(line), want) << line;
}

// The marker groups applied literally, as the reference for the one-pass classifier.
std::string referenceLevel(std::string_view line) {
  // The markers are lower case, so the line is lowered first, Cyrillic included. The order of the
  // returns below is the ranking.
  const std::string low = base::ToLower(line);
  if (markers(low, {"debug", "trace"})) return "debug";
  if (markers(low, {"warn", "предупреж"})) return "warning";
  if (markers(low, {"error", "ошибк", "failed", "failure", "fatal", "panic"})) return "error";
  return "info";
}

TEST(ClassifyLevelTest, AgreesWithMarkerGroupsAtEveryPosition) {
  const std::vector<std::string> pieces = {
      "debug", "trace", "warn", "предупреж", "error", "ошибк", "failed", "failure", "fatal", "panic",
      "DEBUG", "Trace", "WARNING", "ПРЕДУПРЕЖДЕНИЕ", "Ошибка", "FAILED", "Panic",
      // near misses, cut at every length the filter might be fooled by
      "debu", "trac", "war", "erro", "faile", "fata", "pani", "предупре", "ошиб", "de", "tr", "wa", "er",
      "fa", "pa", "п", "о", "d", "e",
      "worker: task 3:", "2024/05/01 10:00:00 ", " ", "x", "\xff", "\xd0", "ё"};
  // The fixed seed produces the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string line;
    const int parts = 1 + static_cast<int>(rng() % 12);
    // Pieces are joined without a separator, so a marker can also form across a join: "faile"
    // followed by "d" reads "failed".
    for (int k = 0; k < parts; ++k) line += pieces[rng() % pieces.size()];
    ASSERT_EQ(ClassifyLevel(line), referenceLevel(line)) << line;
  }
  // Each marker at every offset across block boundaries, alone and after a lower-ranked one.
  for (const char* m : {"debug", "trace", "warn", "предупреж", "error", "ошибк", "failed", "panic"}) {
    for (int pad = 0; pad < 40; ++pad) {
      for (const std::string& head : {std::string(), std::string("fatal "), std::string("warn ")}) {
        // With head "fatal ", pad 8 and "debug" the line is "fatal xxxxxxxxdebugy", which must
        // still be debug although an error word comes first.
        std::string line = head + std::string(pad, 'x') + m + std::string(pad % 7, 'y');
        ASSERT_EQ(ClassifyLevel(line), referenceLevel(line)) << line;
      }
    }
  }
}

TEST(ClassifyLevelTest, Markers) {
  EXPECT_FALSE(markers("anything", {}));
  EXPECT_TRUE(markers("a failed run", {"error", "failed"}));
  EXPECT_FALSE(markers("all good", {"error", "failed"}));
}

}  // namespace
}  // namespace corvantis::events
