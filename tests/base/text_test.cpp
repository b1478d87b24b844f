// The one text toolkit: trimming, the simple Unicode lower-case mapping and the case-folding
// compare built on it.
#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace corvantis::base {
namespace {

TEST(ToLower, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"ÀÉÎ Ωμέγα ПРЕДУПРЕЖДЕНИЕ Ёж", "àéî ωμέγα предупреждение ёж"},
      {"ÞÆ ÐØ Ÿ İ", "þæ ðø ÿ i"},                             // İ lowers to a plain i
      {"ԱՐԱՐԱՏ", "արարատ"},                                     // Armenian
      {"ᲐᲑᲒ", "აბგ"},                                          // Georgian Mtavruli
      {"ＡＢＣ", "ａｂｃ"},                                      // full-width
      {"ǅ ǈ ǋ", "ǆ ǉ ǌ"},                                      // title-case digraphs
      {"Ⰰ 𐐀 𞤀", "ⰰ 𐐨 𞤢"},                                      // Glagolitic, Deseret, Adlam
      {"ß ẞ K Å", "ß ß k å"},                                 // capital sharp s, Kelvin and Ångström signs
      {"×÷ ½ 日本", "×÷ ½ 日本"},                                // no case: unchanged
      {"A\xffZ\xd0", "a\xffz\xd0"},                            // a stray byte and a cut-off sequence stay
      {"\xc0\xaf", "\xc0\xaf"},                                // an overlong form is not decoded
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << c.in;
    std::string reused = "left over";
    ToLowerInto(c.in, reused);
    EXPECT_EQ(reused, c.want) << c.in;
  }
}

TEST(ToLower, MatchesTheCLibraryMapping) {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "no C.UTF-8 locale";
  // Latin, Greek, Cyrillic and their extensions, Armenian, Glagolitic, full-width forms: blocks
  // whose case pairs newer Unicode versions leave alone.
  const std::vector<std::pair<char32_t, char32_t>> blocks = {
      {0x0000, 0x07FF}, {0x1C80, 0x1C8F}, {0x1E00, 0x1FFF}, {0x2C00, 0x2D2F}, {0xA640, 0xA69F}, {0xFF00, 0xFFEF}};
  int mismatches = 0;
  for (auto [lo, hi] : blocks) {
    for (char32_t c = lo; c <= hi; ++c) {
      auto want = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
      if (LowerRune(c) != want && ++mismatches <= 10) {
        ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << ": got " << static_cast<uint32_t>(LowerRune(c))
                      << ", want " << static_cast<uint32_t>(want);
      }
    }
  }
  freelocale(loc);
  EXPECT_EQ(mismatches, 0);
}

TEST(UpperRune, InvertsLowerRune) {
  // Every capital's lower-case letter goes back to the lowest capital that lowers to it.
  std::map<char32_t, char32_t> want;
  for (char32_t c = 0; c < 0x20000; ++c) {
    const char32_t lower = LowerRune(c);
    if (lower != c && lower != U'ß') want.emplace(lower, c);
  }
  for (const auto& [lower, upper] : want) EXPECT_EQ(UpperRune(lower), upper) << std::hex << uint32_t(lower);
  for (char32_t c : {U'ß', U'ς', U'1', U'€'}) EXPECT_EQ(UpperRune(c), c) << std::hex << uint32_t(c);
  EXPECT_EQ(UpperRune(U'k'), U'K');
  EXPECT_EQ(UpperRune(U'ω'), U'Ω');
}

TEST(EqualFold, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"ПОДТВЕРЖДАЮ", "подтверждаю", true},
      {"Ωμέγα", "ΩΜΈΓΑ", true},
      {"K", "k", true},            // the Kelvin sign lowers to k
      {"debug", "DEBUG ", false},   // no trimming
      {"ok", "ок", false},          // Latin o, k against Cyrillic о, к
      {"a\xff", "A\xff", true},     // the same stray byte
      {"a\xff", "a\xfe", false},
      {"", "", true},
      {"é", "É", true},
      {"é", "e", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  text \t\n", "text"},
      {"\u00a0ок\u3000", "ок"},                 // no-break and ideographic spaces
      {"\u2003 \u200a", ""},                    // the U+2000 block
      {"inner  space", "inner  space"},
      {"\u200bx\u200b", "\u200bx\u200b"},       // a zero-width space is no white space
      {"x \xa0", "x \xa0"},                     // a stray byte is not a no-break space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvantis::base
