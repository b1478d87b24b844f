// Making text valid UTF-8 and cutting it on character boundaries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/text.h"

namespace corvantis::base {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(ToValidUTF8, ReplacesEachInvalidByteAndKeepsValidText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii\n\t", "plain ascii\n\t"},
      {"Привет, мир 🙂 €", "Привет, мир 🙂 €"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"caf\xE9", "caf" + kFFFD},                              // Latin-1 é
      {"\xE9t\xE9", kFFFD + "t" + kFFFD},
      {"cut \xD0", "cut " + kFFFD},                            // sequence cut short at the end
      {"\xD0\xD0\x9F", kFFFD + "П"},                           // lead byte without its tail, then a whole one
      {"\x80\xBF", kFFFD + kFFFD},                             // stray continuation bytes
      {"\xC0\xAF", kFFFD + kFFFD},                             // overlong '/'
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},                 // overlong, three bytes
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},                 // surrogate half
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},     // above U+10FFFF
      {"\xF0\x9F\x99", kFFFD + kFFFD + kFFFD},                 // emoji missing its last byte
      {"\xFF\xFE", kFFFD + kFFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(ToValidUTF8, MakesAnyTextSafeForAStrictJSONDump) {
  std::string latin1 = "--- a/readme.txt\n+++ b/readme.txt\n+Gr\xFC\xDF" "e aus K\xF6ln\n";
  nlohmann::json strict = {{"text", latin1}};
  EXPECT_THROW((void)strict.dump(), nlohmann::json::type_error);

  nlohmann::json fixed = {{"text", ToValidUTF8(latin1)}};
  std::string out = fixed.dump();
  EXPECT_EQ(nlohmann::json::parse(out)["text"], "--- a/readme.txt\n+++ b/readme.txt\n+Gr" + kFFFD + kFFFD + "e aus K" +
                                                    kFFFD + "ln\n");
}

TEST(CutUTF8, KeepsWholeCharactersAtEitherEnd) {
  struct Case {
    std::string in;
    size_t limit;
    Keep keep;
    std::string want;
  } cases[] = {
      {"short", 10, Keep::Head, "short"},
      {"exact", 5, Keep::Head, "exact"},
      {"", 0, Keep::Head, ""},
      {"abc", 0, Keep::Head, ""},
      {"abcdef", 3, Keep::Head, "abc"},
      {"яяя", 5, Keep::Head, "яя"},  // 6 bytes; the cut falls inside the third letter
      {"яяя", 4, Keep::Head, "яя"},
      {"€", 2, Keep::Head, ""},
      {"a🙂", 4, Keep::Head, "a"},
      {"a🙂b", 5, Keep::Head, "a🙂"},
      {"ab\xFF" "cdef", 5, Keep::Head, "ab\xFF" "cd"},  // an invalid byte counts as one character
      {"ab\xD0", 3, Keep::Head, "ab\xD0"},               // within the limit: unchanged
      {"x\xD0\x9F\x80", 3, Keep::Head, "x\xD0\x9F"},     // stray continuation byte after a whole letter
      {"abcdef", 3, Keep::Tail, "def"},
      {"яяя", 5, Keep::Tail, "яя"},
      {"яяя", 3, Keep::Tail, "я"},
      {"🙂a", 4, Keep::Tail, "a"},
      {"a🙂", 4, Keep::Tail, "🙂"},
      {"€€", 1, Keep::Tail, ""},
      {"\x80\x80\x80\x80z", 3, Keep::Tail, "\x80\x80z"},  // stray bytes are cut like any other
      {"abc", 0, Keep::Tail, ""},
  };
  for (const auto& c : cases) {
    auto got = CutUTF8(c.in, c.limit, c.keep);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in) << " / " << c.limit;
    EXPECT_LE(got.size(), c.limit < c.in.size() ? c.limit : c.in.size());
  }
}

TEST(CutUTF8, ValidTextStaysValidAtEveryLimit) {
  const std::string text = "aя€🙂bЖ\xF0\x9F\x92\xA9z";
  for (size_t limit = 0; limit <= text.size(); ++limit) {
    for (Keep keep : {Keep::Head, Keep::Tail}) {
      std::string got(CutUTF8(text, limit, keep));
      EXPECT_EQ(ToValidUTF8(got), got) << "limit " << limit;
      // Never more than one character (at most three bytes) shorter than allowed.
      EXPECT_GE(got.size() + 3, limit) << "limit " << limit;
    }
  }
}

}  // namespace
}  // namespace corvantis::base
