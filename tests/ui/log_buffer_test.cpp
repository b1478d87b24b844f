// The log buffer's budget and what it tells a view that drops lines from its top, and the batch
// that carries lines to the interface thread.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ui/draft_batch.h"
#include "ui/log_batch.h"
#include "ui/log_buffer.h"

namespace corvantis::ui {
namespace {

const LevelFilter kDefault = {{"error", true}, {"warning", true}, {"info", true}, {"debug", false}};

// The live entries as text and level, oldest first.
std::vector<std::pair<std::string, std::string>> entries(const LogBuffer& b) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < b.Live(); ++i) out.emplace_back(kLogLevels[b.LevelAt(i)], b.TextAt(i));
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(LogBuffer, StoresNormalisedAndStripsTrailingBreaks) {
  LogBuffer b(1000);
  EXPECT_FALSE(b.Append(" WARN", "one\r\n"));
  EXPECT_FALSE(b.Append("whatever", "two\n\r\n"));
  EXPECT_FALSE(b.Append("trace", "in\nside"));
  EXPECT_EQ(entries(b), (Entries{{"warning", "one"}, {"info", "two"}, {"debug", "in\nside"}}));
  EXPECT_EQ(b.Total(), 4u + 4u + 8u);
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
  EXPECT_EQ(entries(b), (Entries{{"info", "56789ABC"}}));
  // A multi-byte character at the cut goes whole.
  LogBuffer u(5);
  u.Append("info", "жжж");
  EXPECT_EQ(entries(u), (Entries{{"info", "жж"}}));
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

// Replies being written: only each tab's latest text waits for the hand-over.
TEST(DraftBatch, LatestTextPerTabOneHandOverPerBatch) {
  DraftBatch batch;
  EXPECT_TRUE(batch.Put("ui://sess-1", "П"));
  EXPECT_FALSE(batch.Put("ui://sess-1", "При"));
  EXPECT_FALSE(batch.Put("ui://sess-2", "Да"));
  EXPECT_FALSE(batch.Put("ui://sess-1", ""));
  EXPECT_EQ(batch.Take(), (std::map<chat::Address, std::string>{{"ui://sess-1", ""}, {"ui://sess-2", "Да"}}));
  EXPECT_TRUE(batch.Put("ui://sess-2", "Да!"));
}

}  // namespace
}  // namespace corvantis::ui
