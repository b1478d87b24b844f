// The log buffer's budget, its incremental renders for a label that is rebuilt and for a view
// that drops lines from its top, and the batch that carries lines to the interface thread.
#include <gtest/gtest.h>

#include <string>

#include "ui/log_batch.h"
#include "ui/log_buffer.h"

namespace corvantis::ui {
namespace {

const LevelFilter kDefault = {{"error", true}, {"warning", true}, {"info", true}, {"debug", false}};
const LevelFilter kAll = {{"error", true}, {"warning", true}, {"info", true}, {"debug", true}};

TEST(LogBuffer, StoresNormalisedAndStripsTrailingBreaks) {
  LogBuffer b(1000);
  EXPECT_FALSE(b.Append(" WARN", "one\r\n"));
  EXPECT_FALSE(b.Append("whatever", "two\n\r\n"));
  EXPECT_FALSE(b.Append("trace", "in\nside"));
  auto e = b.Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Level, "warning");
  EXPECT_EQ(e[0].Text, "one");
  EXPECT_EQ(e[1].Level, "info");
  EXPECT_EQ(e[1].Text, "two");
  EXPECT_EQ(e[2].Level, "debug");
  EXPECT_EQ(e[2].Text, "in\nside");
  EXPECT_EQ(b.Total(), 4u + 4u + 8u);
  EXPECT_EQ(b.Render(&kDefault), "one\ntwo\n");
  EXPECT_EQ(b.Render(&kAll), "one\ntwo\nin\nside\n");
  EXPECT_EQ(b.Render(nullptr), "");
  const LevelFilter none;
  EXPECT_EQ(b.Render(&none), "");  // a missing level is not shown
}

TEST(LogBuffer, IncrementalRendersThenFullAfterDrops) {
  // Each "lineN" is 5 bytes plus its line feed: the budget holds three.
  LogBuffer b(18);
  b.Append("info", "line1");
  b.Append("debug", "line2");
  auto [first, full1] = b.RenderNew(&kDefault);
  EXPECT_EQ(first, "line1\n");
  EXPECT_FALSE(full1);
  b.Append("info", "line3");
  auto [next, full2] = b.RenderNew(&kDefault);
  EXPECT_EQ(next, "line3\n");
  EXPECT_FALSE(full2);
  EXPECT_EQ(b.RenderNew(&kDefault), std::make_pair(std::string(), false));

  EXPECT_TRUE(b.Append("error", "line4"));  // drops line1, which the label already shows
  EXPECT_EQ(b.Total(), 18u);
  auto [rebuilt, full3] = b.RenderNew(&kDefault);
  EXPECT_TRUE(full3);
  EXPECT_EQ(rebuilt, "line3\nline4\n");
  // Back in step until the next drop.
  EXPECT_EQ(b.RenderNew(&kDefault), std::make_pair(std::string(), false));
  b.Append("info", "line5");
  EXPECT_EQ(b.RenderNew(&kDefault), std::make_pair(std::string("line3\nline4\nline5\n"), true));
}

TEST(LogBuffer, DropsBeforeAnyRenderNeedNoRebuild) {
  LogBuffer b(12);
  for (int i = 1; i <= 5; ++i) b.Append("info", "line" + std::to_string(i));
  auto [text, full] = b.RenderNew(&kDefault);
  EXPECT_FALSE(full);
  EXPECT_EQ(text, "line4\nline5\n");
}

TEST(LogBuffer, ViewThatTakesLinesLearnsWhatLeftItsTop) {
  LogBuffer b(24);  // four lines of six bytes
  b.Append("info", "aaaaa");
  b.Append("debug", "bbbbb");  // hidden by the default filter
  b.Append("error", "ccccc");
  EXPECT_EQ(b.Taken(), 0u);
  b.SetTaken(3);  // the view took all three (and showed two)
  EXPECT_EQ(b.TextAt(2), "ccccc");
  EXPECT_EQ(b.LevelAt(1), LogLevelIndex("debug"));

  b.Append("info", "ddddd");
  b.Append("info", "eeeee");  // drops aaaaa (taken, shown)
  b.Append("info", "fffff");  // drops bbbbb (taken, hidden)
  EXPECT_EQ(b.Taken(), 1u);   // of the live entries, only ccccc was taken
  EXPECT_EQ(b.TextAt(b.Taken()), "ddddd");
  EXPECT_EQ(b.TakeDroppedShown(kDefault), 1u);
  EXPECT_EQ(b.TakeDroppedShown(kDefault), 0u);  // counted once

  // Lines dropped before the view took them are not taken off its top.
  for (char c : std::string("ghijk")) b.Append("info", std::string(5, c));
  EXPECT_EQ(b.Taken(), 0u);
  EXPECT_EQ(b.TakeDroppedShown(kDefault), 1u);  // ccccc
  EXPECT_EQ(b.TextAt(0), "hhhhh");
}

TEST(LogBuffer, OversizedLineKeepsItsTail) {
  LogBuffer b(8);
  b.Append("info", "ab");
  EXPECT_TRUE(b.Append("info", "0123456789ABC"));
  auto e = b.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Text, "56789ABC");
  EXPECT_EQ(b.Render(&kDefault), "56789ABC\n");
  // A multi-byte character at the cut goes whole.
  LogBuffer u(5);
  u.Append("info", "жжж");
  EXPECT_EQ(u.Entries()[0].Text, "жж");
}

TEST(LogBuffer, PanelBudgetHoldsTenMebibytes) {
  LogBuffer b(LogBuffer::kPanelBudget);
  const std::string line(1023, 'x');  // 1 KiB with its line feed
  for (int i = 0; i < 10240; ++i) EXPECT_FALSE(b.Append("info", line));
  EXPECT_EQ(b.Total(), LogBuffer::kPanelBudget);
  EXPECT_TRUE(b.Append("info", line));
  EXPECT_EQ(b.Live(), 10240u);
  EXPECT_LE(b.Total(), LogBuffer::kPanelBudget);
}

TEST(LogBatch, OneHandOverPerBatchAndBudgetKept) {
  LogBatch batch(12);
  EXPECT_TRUE(batch.Add("info", "a1"));  // schedules the hand-over
  EXPECT_FALSE(batch.Add("info", "a2"));
  EXPECT_FALSE(batch.Add("error", "a3"));
  EXPECT_FALSE(batch.Add("info", "a4444"));  // 3+3+3+6 bytes: a1 no longer fits
  auto got = batch.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.front().Text, "a2");
  EXPECT_EQ(got[1].Level, "error");
  EXPECT_EQ(got.back().Text, "a4444");
  EXPECT_FALSE(batch.Add("info", "b"));  // the taker is still at work: it takes again itself
  EXPECT_EQ(batch.Take().size(), 1u);
  EXPECT_TRUE(batch.Take().empty());     // found nothing: the next line calls for a hand-over
  EXPECT_TRUE(batch.Add("info", "c"));
}

}  // namespace
}  // namespace corvantis::ui
