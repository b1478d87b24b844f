// The log tab's bookkeeping against a stand-in for the text view that applies its steps: the
// view ends up showing exactly the newest shown lines the buffer keeps, up to its size, through
// floods, drops for the budget and filter changes, without ever being rebuilt by a refresh.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ui/log_view.h"

namespace corvantis::ui {
namespace {

// The view's lines, changed only by the steps.
struct Doc {
  std::vector<std::string> lines;
  int clears = 0;
  std::size_t removed = 0;

  void apply(LogView& v, std::size_t chunk = 100) {
    v.Refresh();
    while (v.Pending()) {
      const auto s = v.Next(chunk);
      if (s.Clear) {
        lines.clear();
        ++clears;
      }
      ASSERT_LE(s.RemoveTop, lines.size());
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(s.RemoveTop));
      removed += s.RemoveTop;
      if (s.Lines == 0) continue;
      std::string text = s.Append;
      // The first line of a step continues the view's text after a line feed, unless it is empty.
      if (!lines.empty()) {
        ASSERT_EQ(text.front(), '\n');
        text.erase(0, 1);
      }
      std::size_t n = 0, start = 0;
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
          lines.push_back(text.substr(start, i - start));
          start = i + 1;
          ++n;
        }
      }
      ASSERT_EQ(n, s.Lines);
    }
  }
};

// The newest max lines of the buffer the view's filter shows.
std::vector<std::string> want(const LogView& v, std::size_t max) {
  std::vector<std::string> out;
  const auto& b = v.Buffer();
  for (std::size_t i = 0; i < b.Live(); ++i) {
    if (v.Shown(kLogLevels[b.LevelAt(i)])) out.emplace_back(b.TextAt(i));
  }
  if (out.size() > max) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max));
  return out;
}

TEST(LogView, FilterCaptionAndWhatCallsForARefresh) {
  LogView v;
  EXPECT_EQ(v.Caption(), "Уровни: error+warning+info");
  EXPECT_TRUE(v.Add("info", "i1"));
  EXPECT_TRUE(v.Add("ERROR", "e1\r\n"));
  EXPECT_FALSE(v.Add("debug", "d1"));  // hidden, dropped nothing: no refresh
  EXPECT_TRUE(v.Add("info", "two\nlines"));
  Doc d;
  d.apply(v);
  EXPECT_EQ(d.lines, (std::vector<std::string>{"i1", "e1", "two\u2028lines"}));

  EXPECT_FALSE(v.SetLevel("info", true));  // no change, no rebuild
  EXPECT_TRUE(v.SetLevel("debug", true));
  EXPECT_EQ(v.Caption(), "Уровни: все");
  d.apply(v);
  EXPECT_EQ(d.clears, 1);
  EXPECT_EQ(d.lines, (std::vector<std::string>{"i1", "e1", "d1", "two\u2028lines"}));
  for (const char* l : {"error", "warning", "info", "debug"}) v.SetLevel(l, false);
  EXPECT_EQ(v.Caption(), "Уровни: нет");
  d.apply(v);
  EXPECT_TRUE(d.lines.empty());
  v.SetLevel("warning", true);
  v.SetLevel("info", true);
  EXPECT_EQ(v.Caption(), "Уровни: warning+info");
}

TEST(LogView, HoldsTheNewestLinesAndPassesOverTheRest) {
  LogView v(10, 60);  // ten lines in view; the buffer keeps fifteen lines of "aNN"
  auto line = [](int i) { return "a" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  Doc d;
  for (int i = 0; i < 30; ++i) v.Add("info", line(i));
  d.apply(v);
  EXPECT_EQ(v.Buffer().Live(), 15u);
  EXPECT_EQ(d.lines, want(v, 10));
  EXPECT_EQ(d.lines.front(), line(20));
  EXPECT_EQ(d.removed, 0u);  // the older ones were passed over, not added and removed

  // The buffer drops lines the view had already let go; the view only takes the new ones.
  for (int i = 30; i < 35; ++i) v.Add("info", line(i));
  d.apply(v);
  EXPECT_EQ(d.lines, want(v, 10));
  EXPECT_EQ(d.lines.front(), line(25));
  EXPECT_EQ(v.Lines(), 10u);
  EXPECT_EQ(d.clears, 0);

  v.Add("debug", "d35");
  v.SetLevel("debug", true);
  d.apply(v);
  EXPECT_EQ(d.lines, want(v, 10));
  EXPECT_EQ(d.lines.back(), "d35");
}

TEST(LogView, DroppedLinesLeaveTheTopOfTheView) {
  LogView v(LogView::kViewLines, 24);  // four lines of six bytes
  Doc d;
  v.Add("info", "aaaaa");
  v.Add("debug", "bbbbb");
  v.Add("error", "ccccc");
  d.apply(v);
  EXPECT_EQ(d.lines, (std::vector<std::string>{"aaaaa", "ccccc"}));
  v.Add("info", "ddddd");
  v.Add("info", "eeeee");  // drops aaaaa (shown)
  v.Add("info", "fffff");  // drops bbbbb (hidden)
  d.apply(v);
  EXPECT_EQ(d.lines, (std::vector<std::string>{"ccccc", "ddddd", "eeeee", "fffff"}));
  EXPECT_EQ(d.removed, 1u);
  EXPECT_EQ(d.clears, 0);
}

TEST(LogView, StaysInStepThroughAnyMixOfLinesDropsAndFilters) {
  std::mt19937 rng(7);
  for (std::size_t viewLines : {5u, 40u}) {
    LogView v(viewLines, 400);
    Doc d;
    for (int round = 0; round < 300; ++round) {
      const int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) {
        const std::size_t level = rng() % kLogLevels.size();
        v.Add(kLogLevels[level], std::string(rng() % 12, 'x') + std::to_string(round) + "." + std::to_string(i));
      }
      if (rng() % 10 == 0) v.SetLevel(kLogLevels[rng() % kLogLevels.size()], rng() % 2 == 0);
      d.apply(v, 1 + rng() % 7);
      ASSERT_EQ(d.lines, want(v, viewLines)) << "round " << round << ", view of " << viewLines;
    }
  }
}

}  // namespace
}  // namespace corvantis::ui
