// The window's texts about tasks, traces and statuses, the commands of a chat panel and the
// sessions of its tabs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/commands.h"
#include "ui/rich_text.h"
#include "ui/session.h"
#include "ui/texts.h"

namespace corvantis::ui {
namespace {

TEST(Texts, NormalizeLogLevel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  WARN ", "warning"}, {"warning", "warning"}, {"Fatal", "error"}, {"err", "error"}, {"ERROR", "error"},
      {"trace", "debug"},     {"Debug\t", "debug"},   {"notice", "info"}, {"", "info"},      {"errors", "info"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeLogLevel(in), want) << "input " << in;
}

TEST(Texts, StatusLine) {
  EXPECT_EQ(TaskStatusText(12, "collecting", "approved"), "🟡 #12: collecting → approved");
  EXPECT_EQ(TaskStatusText(4, "running", "aborted"), "❌ #4: running → aborted");
  EXPECT_EQ(TaskStatusText(3, "running", "timeout"), "• #3: running → timeout");
}

TEST(Texts, TraceStateAndActivityLines) {
  EXPECT_EQ(StateText({}), "Нет активных агентов.");
  storage::Trace dev;
  dev.Agent = "dev";
  dev.Status = "running";
  dev.SessionID = "ses_1";
  storage::Trace review;
  review.Agent = "reviewer";
  review.Status = "failed";
  EXPECT_EQ(StateText({dev}), "DEV: running (session ses_1)\n");
  EXPECT_EQ(StateText({dev, review}), "DEV: running (session ses_1)\nREVIEWER: failed\n");
  // Agent names are upper-cased in every script, not only in ASCII.
  EXPECT_EQ(TraceLine("аналитик-ß", "success"), "АНАЛИТИК-ß: success");
  EXPECT_EQ(ActivityLine("analyst", "decide"), "ANALYST → decide");
  EXPECT_EQ(UpperCase("ёжik ǆ σ \xff"), "ЁЖIK Ǆ Σ \xff");
}

TEST(Texts, TaskTexts) {
  storage::Task t;
  t.ID = 5;
  t.Goal = "сделать health";
  EXPECT_EQ(TaskDetailText(t), "Цель: сделать health");
  t.Repos = {"svc", "web"};
  EXPECT_EQ(TaskDetailText(t), "Цель: сделать health\nРепозитории: svc, web");
  EXPECT_EQ(TaskTitle(t), "(без названия)");
  t.Title = "Эндпоинт";
  EXPECT_EQ(TaskTitle(t), "Эндпоинт");
}

TEST(Texts, CapTailKeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 4, "cdef"},
      {"abcdef", 0, ""},
      {"ж1ж2", 5, "1ж2"},     // 6 bytes; the last 5 start inside the first "ж", which goes whole
      {"ж1ж2", 4, "1ж2"},
      {"🙂x", 2, "x"},         // a four-byte character is never split
      {"\x80\x80\x80\x80z", 2, "\x80z"},  // a stray byte counts as a character of its own
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    CapTail(s, c.max);
    EXPECT_EQ(s, c.want) << c.text << " max " << c.max;
    EXPECT_LE(s.size(), c.max);
  }
}

TEST(RichText, JoinsLikePartsAndCapsTheWholeText) {
  RichText t("🤖 ");
  t.Add("**a**", true).Add("\n\n").Add("👤 ").Add("*b*");
  ASSERT_EQ(t.Parts().size(), 3u);
  EXPECT_EQ(t.Parts()[1].text, "**a**");
  EXPECT_TRUE(t.Parts()[1].markdown);
  EXPECT_EQ(t.Parts()[2].text, "\n\n👤 *b*");
  EXPECT_EQ(t.Plain(), "🤖 **a**\n\n👤 *b*");
  EXPECT_EQ(t.Size(), t.Plain().size());

  // The cut drops the first part whole and splits the second without breaking a character.
  RichText c = t;
  EXPECT_TRUE(c.Cap(c.Size() - 6));  // "🤖 " is 5 bytes, so one byte of "**a**" goes too
  EXPECT_EQ(c.Plain(), "*a**\n\n👤 *b*");
  EXPECT_TRUE(c.Parts()[0].markdown);
  RichText d = t;
  EXPECT_TRUE(d.Cap(d.Size() - 15));  // would start inside "👤"
  EXPECT_EQ(d.Plain(), " *b*");
  EXPECT_FALSE(d.Cap(100));
  EXPECT_EQ(d.Size(), 4u);
}

TEST(Commands, SubmitTheDialogueTexts) {
  std::vector<std::string> got;
  Commands c = NewCommands([&](const std::string& s) { got.push_back(s); });
  c.Start();
  c.Cancel();
  c.Skip();
  c.Approve();
  c.Retry(0);
  c.Retry(-3);
  c.Retry(7);
  c.Status(4);
  c.Continue(9);
  c.SendText("  как есть ");
  EXPECT_EQ(got, (std::vector<std::string>{"/start", "/cancel", "/skip", "создавай", "/retry 7", "/status 4",
                                           "/continue 9", "  как есть "}));
  // Without a submit the commands do nothing instead of failing.
  NewCommands(nullptr).Start();
  Commands{}.Approve();
}

TEST(Sessions, FreeAndTaskTabs) {
  EXPECT_EQ(SessionAddress(1), "ui://sess-1");
  const Session free = NewFreeSession("ui://sess-3");
  EXPECT_EQ(free.UserID, "ui://sess-3");
  EXPECT_EQ(free.Address, "ui://sess-3");
  EXPECT_EQ(free.Title, "Новый чат");
  EXPECT_EQ(free.BoundTask, 0);

  storage::Task t;
  t.ID = 17;
  t.ChatID = "ui://sess-2";
  const Session untitled = NewTaskSession("ui://sess-4", t);
  EXPECT_EQ(untitled.UserID, "ui://sess-2");
  EXPECT_EQ(untitled.Address, "ui://sess-4");
  EXPECT_EQ(untitled.Title, "Задача #17");
  EXPECT_EQ(untitled.BoundTask, 17);
  t.Title = "Health";
  EXPECT_EQ(NewTaskSession("ui://sess-5", t).Title, "Health");
  EXPECT_TRUE(IsDesktopAddress("ui://sess-9"));
  EXPECT_FALSE(IsDesktopAddress("424242"));
}

}  // namespace
}  // namespace corvantis::ui
