/*
 * Checks the string functions that turn plain text into Telegram HTML. Text and option labels are
 * escaped while the option numbers get real tags, and the result is cut to a byte limit without
 * splitting a letter, an entity or a tag pair.
 */
#include "telegram/html.h"

#include <gtest/gtest.h>

namespace corvantis::telegram {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(EscapeHTML, EscapesMarkupAndReplacesInvalidBytes) {
  struct Case {
    // The literal "a\xff" "b" is in two parts because a hex escape would also take the b as a
    // digit.
    std::string in, want;
  } cases[] = {
      {"a<b>&c", "a&lt;b&gt;&amp;c"},
      {"\"quotes\" and 'apostrophes'", "\"quotes\" and 'apostrophes'"},
      {"Привет, мир 🙂 €", "Привет, мир 🙂 €"},
      {"&amp;", "&amp;amp;"},
      {"a\xff" "b", "a" + kFFFD + "b"},
      {"cut \xd0", "cut " + kFFFD},                       // a sequence cut short
      {"\xc0\xaf", kFFFD + kFFFD},                        // overlong '/'
      {"\xed\xa0\x80", kFFFD + kFFFD + kFFFD},            // surrogate half
      {"\xf4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xe2\x82<", kFFFD + kFFFD + "&lt;"},              // broken sequence before markup
  };
  // Each bad byte gets its own replacement, so four bytes above the range give four, and a "<"
  // after a broken sequence is still escaped.
  for (const auto& c : cases) EXPECT_EQ(escapeHTML(c.in), c.want) << c.in;
}

TEST(FormatOutgoing, NumbersTheOptionsAfterAnEmptyLine) {
  EXPECT_EQ(formatOutgoing("Plain <text>", {}, "q_1"), "Plain &lt;text&gt;");
  EXPECT_EQ(formatOutgoing("Выбери:", {{"yes", "Да & ладно"}, {"no", "<Нет>"}}, "q_0123456789abcdef"),
            "Выбери:\n\n<b>1.</b> Да &amp; ладно\n<b>2.</b> &lt;Нет&gt;\n");
}

TEST(CutFormatted, NeverLeavesBrokenMarkup) {
  const std::string x(10, 'x');
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {x + "&amp;", 13, x},                          // inside an entity
      {x + "&amp;y", 15, x + "&amp;"},               // entity whole
      {x + "\n\n<b>1.</b> Да\n", 14, x + "\n\n"},    // inside the opening tag
      {x + "\n\n<b>1.</b> Да\n", 19, x + "\n\n"},    // between the tags
      {x + "\n\n<b>1.</b> Да\n", 22, x + "\n\n<b>1.</b> "},
      {x + "\n\n<b>1.</b> Да\n", 25, x + "\n\n<b>1.</b> Д"},  // half of "а" dropped
  };
  // In the option rows the text and empty line take 12 bytes and the bold number ends at 21.
  // Limits 14 and 19 therefore fall back to 12, while 22 keeps the number and its space.
  for (const auto& c : cases) EXPECT_EQ(cutFormatted(c.in, c.limit), c.want) << c.limit;

  std::string cyrillic;
  for (int i = 0; i < 2500; ++i) cyrillic += "я";  // 5000 bytes
  EXPECT_EQ(cutFormatted(cyrillic, 3999), cyrillic.substr(0, 3998));
  EXPECT_EQ(cutFormatted(cyrillic, 4000), cyrillic.substr(0, 4000));
}

}  // namespace
}  // namespace corvantis::telegram
