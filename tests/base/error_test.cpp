/*
 * Covers errors as values with identity, causes and typed payloads, and the text formatting that
 * builds them. Err renders its arguments into the message and keeps those that are errors as
 * causes, which Is and As then search through nested wraps. An empty Error means success and tests
 * false.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/duration.h"
#include "base/format.h"

using namespace corvantis::base;

namespace {
const Error ErrA = Error::New("A1: a");
const Error ErrB = Error::New("B1: b");
struct CodePayload : ErrorPayload {
  int code;
  explicit CodePayload(int c) : code(c) {}
};
}  // namespace

TEST(Error, IsMatchesIdentityNotText) {
  EXPECT_TRUE(Is(ErrA, ErrA));
  // Equal text is not enough to match, so a sentinel has to be the shared object and cannot be
  // rebuilt from its message.
  EXPECT_FALSE(Is(Error::New("A1: a"), ErrA));
  EXPECT_FALSE(Is(Error{}, ErrA));
}

TEST(Error, AsFindsPayloadAnywhere) {
  Error typed = Error::WithPayload("typed", std::make_shared<CodePayload>(7));
  // The payload sits two levels down and second among its siblings, so a search that followed only
  // the first cause would miss it.
  Error wrapped = Err("ctx: {}", Err("{}: {}", ErrA, typed));
  const CodePayload* p = As<CodePayload>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 7);
  EXPECT_EQ(As<CodePayload>(ErrA), nullptr);
}

TEST(Error, JoinOneLineEach) {
  // The empty error in the middle is dropped and leaves no blank line.
  Error j = Join({ErrA, Error{}, ErrB});
  EXPECT_EQ(j.Message(), "A1: a\nB1: b");
  EXPECT_TRUE(Is(j, ErrA));
  EXPECT_TRUE(Is(j, ErrB));
  EXPECT_FALSE(Join({Error{}, Error{}}));
}

TEST(Format, QuoteEscapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\x01\""},
      {"привет", "\"привет\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// "{}" takes one argument, the doubled braces are literal text, and "{:>{}}" takes two, the value
// and its width: 3 in all.
static_assert(detail::FieldsOf("a {} {{not}} {:>{}}") == 3);
static_assert(detail::FieldsOf("100% done, %2F and %20pkg stay") == 0);
// Text with a printf-style conversion gives -1, whereas the percent signs in the line above count
// as plain text.
static_assert(detail::FieldsOf("%s") == -1 && detail::FieldsOf("%w") == -1 && detail::FieldsOf("%%") == -1 &&
              detail::FieldsOf("%02d") == -1 && detail::FieldsOf("%.0f") == -1 && detail::FieldsOf("%lld") == -1);

TEST(Format, CheckedTexts) {
  struct Named {
    std::string String() const { return "named"; }
  };
  EXPECT_EQ(Format("{}={} {} {}%", "n", 42, true, Named{}), "n=42 true named%");
  EXPECT_EQ(Format("{:.0f}% {:02d}", 66.6, 7), "67% 07");
  EXPECT_EQ(Format("{} {}", Quote("a\"b"), FormatDuration(std::chrono::seconds(90))), "\"a\\\"b\" 1m30s");
}

TEST(Format, ErrArgumentsStayMatchableCauses) {
  Error both = Err("{}: {}", ErrA, ErrB);
  EXPECT_EQ(both.Message(), "A1: a: B1: b");
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_TRUE(Is(both, ErrB));

  // Passing the message instead of the error gives the same text but cuts the link: ErrB is no
  // longer a cause.
  Error onlyFirst = Err("{}: {}", ErrA, ErrB.Message());
  EXPECT_TRUE(Is(onlyFirst, ErrA));
  EXPECT_FALSE(Is(onlyFirst, ErrB));

  Error deep = Err("outer: {}", Err("mid {}: {}", "x", onlyFirst));
  EXPECT_EQ(deep.Message(), "outer: mid x: A1: a: B1: b");
  EXPECT_TRUE(Is(deep, ErrA));
  EXPECT_FALSE(Is(Err("plain {}", 1), ErrA));
  EXPECT_TRUE(Err("no cause: {}", Error{}).Causes().empty());
}
