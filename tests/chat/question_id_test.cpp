/*
 * Checks the text form of question ids: "q_" followed by lowercase hex, made from fresh ids, from
 * given bytes and from a time of day.
 */
#include "chat/question_id.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

namespace corvantis::chat {
namespace {

using namespace std::chrono_literals;

TEST(QuestionID, RandomIdsAreSixteenLowercaseHexDigits) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto id = newQuestionID();
    EXPECT_TRUE(std::regex_match(id, std::regex("q_[0-9a-f]{16}"))) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so a size of 100 means no two ids were equal.
  EXPECT_EQ(ids.size(), 100u);
}

TEST(QuestionID, BytesAreWrittenFirstByteFirst) {
  // 0x00, 0x0f and 0x01 show that each byte keeps its leading zero.
  std::array<unsigned char, 8> bytes{0x00, 0x0f, 0xa0, 0x12, 0xff, 0x7e, 0x01, 0xc3};
  EXPECT_EQ(questionIDFromBytes(bytes), "q_000fa012ff7e01c3");
}

TEST(QuestionID, FallbackIsTheHexOfTheTimeOfDay) {
  // "130509.000123456" written byte by byte in hex.
  EXPECT_EQ(questionIDFromTimeOfDay(13h + 5min + 9s + 123456ns), "q_3133303530392e303030313233343536");
  // "000000.000000000"
  EXPECT_EQ(questionIDFromTimeOfDay(0ns), "q_3030303030302e303030303030303030");
}

}  // namespace
}  // namespace corvantis::chat
