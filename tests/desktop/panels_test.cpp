// The panels on their own: the chat panel's Markdown, the state and detail panels, the log
// panel's throttled refresh and the lines that leave its top.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextList>
#include <QTextBrowser>
#include <QTextDocument>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "desktop/application.h"
#include "desktop/log_panel.h"
#include "desktop/panels.h"
#include "testutil/qt.h"

namespace corvantis::desktop {
namespace {

// The offscreen platform and private preferences are set up in window_test.cpp for the binary.

// Appends to a panel as the window does: the whole text kept beside it, the addition drawn.
void append(ChatPanel& p, ui::RichText& all, const ui::RichText& entry) {
  ui::RichText add = entry;
  add.Add("\n\n");
  all.Add(add);
  p.Show(all, &add);
}

class PanelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(EnsureApplication("corvantis-test-panels").has_value()); }
};

TEST_F(PanelsTest, TranscriptShowsAnswersAsMarkdownAndUserTextAsIs) {
  ChatPanel p(ui::NewCommands(nullptr), nullptr);
  ui::RichText all;
  append(p, all, ui::RichText("🤖 ").Add("**жирный** и `код`\nстрока <b>html</b>", true));
  append(p, all, ui::RichText("👤 ").Add("**как есть** <i>x</i>"));
  const std::string shown = p.Transcript()->toPlainText().toStdString();
  EXPECT_NE(shown.find("🤖 жирный и код\nстрока <b>html</b>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("👤 **как есть** <i>x</i>"), std::string::npos) << shown;

  // Formats: the answer's emphasis is bold, its code fixed-pitch, the user's stars plain.
  auto formatAt = [&](const QString& needle) {
    QTextDocument* doc = p.Transcript()->document();
    QTextCursor c = doc->find(needle);
    EXPECT_FALSE(c.isNull()) << needle.toStdString();
    return c.charFormat();
  };
  EXPECT_GE(formatAt("жирный").fontWeight(), QFont::Bold);
  EXPECT_TRUE(formatAt("код").fontFixedPitch() || formatAt("код").fontFamilies().toStringList().join(",").contains("mono", Qt::CaseInsensitive));
  EXPECT_LT(formatAt("строка").fontWeight(), QFont::Bold);
  EXPECT_LT(formatAt("как есть").fontWeight(), QFont::Bold);
}

TEST_F(PanelsTest, WhatFollowsAnAnswerDoesNotContinueItsFormatting) {
  ChatPanel p(ui::NewCommands(nullptr), nullptr);
  ui::RichText all;
  append(p, all, ui::RichText("🤖 ").Add("# Заголовок\n- один\n- два\n```\nкод\n```", true));
  append(p, all, ui::RichText("👤 просто"));
  // Drawn anew from the whole text, it reads the same.
  const QString added = p.Transcript()->toPlainText();
  p.Show(all, nullptr);
  EXPECT_EQ(p.Transcript()->toPlainText(), added);
  QTextDocument* doc = p.Transcript()->document();
  QTextCursor item = doc->find("два");
  ASSERT_FALSE(item.isNull());
  EXPECT_NE(item.block().textList(), nullptr);  // the answer's list is a list
  QTextCursor plain = doc->find("просто");
  ASSERT_FALSE(plain.isNull());
  EXPECT_EQ(plain.block().textList(), nullptr);
  EXPECT_EQ(plain.block().blockFormat().headingLevel(), 0);
  EXPECT_FALSE(plain.charFormat().fontFixedPitch());
  EXPECT_LT(plain.charFormat().fontWeight(), QFont::Bold);
}

TEST_F(PanelsTest, StateAndDetailPanelsShowWhatTheyAreGiven) {
  StatePanel state;
  state.SetText("DEV: running\n");
  state.Append("⏳ #3: approved → running");
  EXPECT_EQ(static_cast<QPlainTextEdit*>(state.Widget())->toPlainText().toStdString(),
            "DEV: running\n⏳ #3: approved → running\n");

  TaskDetailPanel detail;
  storage::Task t;
  t.Title = "";
  t.Status = "ready";
  t.Goal = "g";
  t.Repos = {"a", "b"};
  detail.ShowTask(t);
  auto label = [&](const char* name) { return detail.Widget()->findChild<QLabel*>(name)->text().toStdString(); };
  EXPECT_EQ(label("detailTitle"), "(без названия)");
  EXPECT_EQ(label("detailStatus"), "ready");
  EXPECT_EQ(label("detailText"), "Цель: g\nРепозитории: a, b");
  detail.ShowEmpty();
  EXPECT_EQ(label("detailTitle"), "—");
  EXPECT_EQ(label("detailText"), "");
}

TEST_F(PanelsTest, FiftyLinesAtOnceAreShownTogetherAndTheNextWaitsItsTurn) {
  // How long the appends take is measured in bench/desktop.
  LogPanel p;
  for (int i = 0; i < 50; ++i) p.Append("info", "line " + std::to_string(i));
  EXPECT_EQ(p.View()->toPlainText(), "");  // throttled: nothing yet
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.View()->document()->blockCount() == 50; }));
  EXPECT_EQ(p.View()->document()->lastBlock().text().toStdString(), "line 49");
  p.Append("debug", "hidden");
  p.Append("info", "late");
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.View()->document()->blockCount() == 51; }));
  EXPECT_EQ(p.View()->document()->lastBlock().text().toStdString(), "late");
  p.SetLevel("debug", true);  // at once, not throttled
  EXPECT_EQ(p.View()->document()->blockCount(), 52);
}

TEST_F(PanelsTest, DroppedLinesLeaveTheTopOfTheView) {
  LogPanel p;
  const std::string line(1023, 'x');  // 1 KiB each with its line feed: 10240 fill the budget
  for (int i = 0; i < 10240; ++i) p.Append(i % 2 ? "debug" : "info", line);
  // Five megabytes reach the view in slices, the event loop running in between.
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.View()->document()->blockCount() == 5120; },
                                  std::chrono::seconds(60)));
  p.Append("info", "first new");
  p.Append("info", "second new");  // two old lines go: one shown (info), one hidden (debug)
  ASSERT_TRUE(testutil::PumpUntil(
      [&] { return p.View()->document()->lastBlock().text().toStdString() == "second new"; }));
  EXPECT_EQ(p.View()->document()->blockCount(), 5121);
  EXPECT_EQ(p.View()->document()->firstBlock().text().toStdString(), line);
}

}  // namespace
}  // namespace corvantis::desktop
