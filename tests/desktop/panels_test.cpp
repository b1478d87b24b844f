// The panels on their own: the chat panel's buttons, entry, transcript cap and Markdown; the
// state panel's cap; the log panel's filter and throttled refresh.
#include <gtest/gtest.h>

#include <QApplication>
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

class PanelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(EnsureApplication("corvantis-test-panels").has_value()); }
};

TEST_F(PanelsTest, ChatPanelButtonsAndEntrySubmit) {
  ChatPanel p;
  std::vector<std::string> got;
  p.SetCommands(ui::NewCommands([&](const std::string& s) { got.push_back(s); }));
  EXPECT_EQ(p.Text(), "Выберите задачу.");
  EXPECT_EQ(p.Input()->placeholderText().toStdString(), "Сообщение… (Enter — отправить)");

  EXPECT_FALSE(p.RetryButton()->isEnabled());
  p.SetBoundTask(12);
  EXPECT_TRUE(p.RetryButton()->isEnabled());
  for (const char* caption : {"Новая", "Создавай", "Пропустить", "Перезапустить", "Отмена"}) {
    ASSERT_NE(p.Button(caption), nullptr) << caption;
    p.Button(caption)->click();
  }
  p.SetBoundTask(0);
  EXPECT_FALSE(p.RetryButton()->isEnabled());
  EXPECT_EQ(got, (std::vector<std::string>{"/start", "создавай", "/skip", "/retry 12", "/cancel"}));

  got.clear();
  p.Input()->setText("   ");
  QTest::keyClick(p.Input(), Qt::Key_Return);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(p.Input()->text().toStdString(), "   ");  // blanks only: neither sent nor cleared
  p.Input()->setText("  привет  ");
  QTest::keyClick(p.Input(), Qt::Key_Return);
  EXPECT_EQ(got, (std::vector<std::string>{"привет"}));
  EXPECT_TRUE(p.Input()->text().isEmpty());
}

TEST_F(PanelsTest, TranscriptShowsAnswersAsMarkdownAndUserTextAsIs) {
  ChatPanel p;
  p.Append(ui::RichText("🤖 ").Add("**жирный** и `код`\nстрока <b>html</b>", true));
  p.Append(ui::RichText("👤 ").Add("**как есть** <i>x</i>"));
  EXPECT_EQ(p.Text(),
            "Выберите задачу.🤖 **жирный** и `код`\nстрока <b>html</b>\n\n👤 **как есть** <i>x</i>\n\n");
  const std::string shown = p.ShownText();
  EXPECT_NE(shown.find("🤖 жирный и код\nстрока <b>html</b>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("👤 **как есть** <i>x</i>"), std::string::npos) << shown;

  // Formats: the answer's emphasis is bold, its code fixed-pitch, the user's stars plain.
  auto formatAt = [&](const QString& needle) {
    QTextDocument* doc = p.TranscriptView()->document();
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
  ChatPanel p;
  p.SetTranscript(ui::RichText(""));
  p.Append(ui::RichText("🤖 ").Add("# Заголовок\n- один\n- два\n```\nкод\n```", true));
  p.Append(ui::RichText("👤 просто"));
  QTextDocument* doc = p.TranscriptView()->document();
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

TEST_F(PanelsTest, GrowingTextsKeepTheirLastBytesOnCharacterBoundaries) {
  ChatPanel chat;
  chat.SetTranscript(ui::RichText(""));
  std::string all;
  const std::string chunk(999, 'a');
  for (int i = 0; i < 210; ++i) {
    const std::string piece = "ж" + chunk + std::to_string(i);
    chat.Append(ui::RichText(piece));
    all += piece + "\n\n";
  }
  ASSERT_GT(all.size(), kTextCap);
  std::string text = chat.Text();
  EXPECT_LE(text.size(), kTextCap);
  EXPECT_GE(text.size(), kTextCap - 1);
  EXPECT_EQ(all.substr(all.size() - text.size()), text);
  EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0, 0x80);  // starts on a character

  StatePanel state;
  std::string lines;
  const std::string pad(150, '-');
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "⏳ #" + std::to_string(i) + pad;
    state.Append(line);
    lines += line + "\n";
  }
  const std::string& st = state.Text();
  EXPECT_LE(st.size(), kTextCap);
  EXPECT_GE(st.size(), kTextCap - 2);
  EXPECT_EQ(lines.substr(lines.size() - st.size()), st);
  EXPECT_NE(static_cast<unsigned char>(st[0]) & 0xC0, 0x80);
  // The view shows the same text as the panel keeps.
  EXPECT_EQ(static_cast<QPlainTextEdit*>(state.Widget())->toPlainText().toStdString(), st);
  state.SetText("x");
  EXPECT_EQ(state.Text(), "x");
}

TEST_F(PanelsTest, LogFilterCaptionAndRebuild) {
  LogPanel p;
  EXPECT_EQ(p.FilterCaption(), "Уровни: error+warning+info");
  EXPECT_EQ(p.FilterButton()->text().toStdString(), "Уровни: error+warning+info");
  p.Append("info", "i1");
  p.Append("error", "e1\r\n");
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.Refreshes() == 1; }));
  EXPECT_EQ(p.Text(), "i1\ne1");

  // A hidden level is stored but schedules nothing.
  p.Append("debug", "d1");
  EXPECT_FALSE(p.FlushScheduled());
  EXPECT_EQ(p.Buffer().Live(), 3u);

  p.SetLevel("debug", true);  // at once, not throttled
  EXPECT_EQ(p.FilterCaption(), "Уровни: все");
  EXPECT_EQ(p.Text(), "i1\ne1\nd1");
  for (const char* l : {"error", "warning", "info", "debug"}) p.SetLevel(l, false);
  EXPECT_EQ(p.FilterCaption(), "Уровни: нет");
  EXPECT_EQ(p.FilterButton()->text().toStdString(), "Уровни: нет");
  EXPECT_EQ(p.Text(), "");

  // The pop-up's check boxes drive the same switch.
  QWidget host;
  auto* col = new QVBoxLayout(&host);
  col->addWidget(p.Widget());
  host.show();
  QWidget* pop = p.ShowFilterPopUp();
  ASSERT_NE(pop, nullptr);
  auto boxes = pop->findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), 4);
  EXPECT_EQ(boxes[1]->text().toStdString(), "warning");
  EXPECT_FALSE(boxes[1]->isChecked());
  boxes[1]->setChecked(true);
  EXPECT_EQ(p.FilterCaption(), "Уровни: warning");
  boxes[2]->setChecked(true);
  EXPECT_EQ(p.FilterCaption(), "Уровни: warning+info");
  EXPECT_EQ(p.Text(), "i1");
  pop->close();
}

TEST_F(PanelsTest, FiftyLinesAtOnceGiveOneRefresh) {
  // How long the appends take is measured in bench/desktop.
  LogPanel p;
  for (int i = 0; i < 50; ++i) p.Append("info", "line " + std::to_string(i));
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.Refreshes() >= 1; }));
  EXPECT_EQ(p.Refreshes(), 1);
  EXPECT_FALSE(p.FlushScheduled());  // nothing further is coming
  EXPECT_EQ(p.View()->document()->blockCount(), 50);
  EXPECT_EQ(p.View()->document()->lastBlock().text().toStdString(), "line 49");

  // The next line within 200 ms of that refresh waits for the rest of the interval.
  p.Append("info", "late");
  EXPECT_TRUE(p.FlushScheduled());
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.Refreshes() == 2; }));
  EXPECT_EQ(p.View()->document()->blockCount(), 51);
}

TEST_F(PanelsTest, ViewHoldsTheNewestLinesAndPassesOverTheRest) {
  LogPanel p(10, 60);  // ten lines in view; the buffer keeps fifteen lines of "aNN"
  auto line = [](int i) { return "a" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  auto lines = [&](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (s.empty() ? "" : "\n") + line(i);
    return s;
  };
  for (int i = 0; i < 30; ++i) p.Append("info", line(i));
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.Refreshes() == 1 && !p.Busy(); }));
  EXPECT_EQ(p.Buffer().Live(), 15u);
  EXPECT_EQ(p.Text(), lines(20, 29));

  // The buffer drops lines the view had already let go; the view only takes the new ones.
  for (int i = 30; i < 35; ++i) p.Append("info", line(i));
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.Refreshes() == 2 && !p.Busy(); }));
  EXPECT_EQ(p.Text(), lines(25, 34));
  EXPECT_EQ(p.View()->document()->blockCount(), 10);

  // A filter change rebuilds from the buffer, again only the newest lines.
  p.Append("debug", "d35");
  p.SetLevel("debug", true);
  EXPECT_EQ(p.Text(), lines(26, 34) + "\nd35");  // d35 pushed a20 out of the buffer
  p.SetLevel("info", false);
  EXPECT_EQ(p.Text(), "d35");
}

TEST_F(PanelsTest, DroppedLinesLeaveTheTopOfTheView) {
  LogPanel p;
  const std::string line(1023, 'x');  // 1 KiB each with its line feed: 10240 fill the budget
  for (int i = 0; i < 10240; ++i) p.Append(i % 2 ? "debug" : "info", line);
  // Five megabytes reach the view in slices, the event loop running in between.
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.Refreshes() == 1 && !p.Busy(); }, std::chrono::seconds(60)));
  EXPECT_EQ(p.View()->document()->blockCount(), 5120);
  p.Append("info", "first new");
  p.Append("info", "second new");  // two old lines go: one shown (info), one hidden (debug)
  ASSERT_TRUE(testutil::PumpUntil([&] { return p.Refreshes() == 2 && !p.Busy(); }));
  EXPECT_EQ(p.View()->document()->blockCount(), 5121);
  EXPECT_EQ(p.View()->document()->lastBlock().text().toStdString(), "second new");
  // The view equals a full render of what the buffer keeps.
  const ui::LevelFilter shown = {{"error", true}, {"warning", true}, {"info", true}};
  std::string want = p.Buffer().Render(&shown);
  want.pop_back();
  EXPECT_EQ(p.Text(), want);
  EXPECT_LE(p.Buffer().Total(), ui::LogBuffer::kPanelBudget);
}

}  // namespace
}  // namespace corvantis::desktop
