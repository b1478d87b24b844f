/*
 * Feeds DBValue variants straight into SQLiteTime, NullSQLiteTime and the JSON list helpers of
 * Task. Values enter through Scan or the Set...FromDB calls and leave through Value or the
 * ...Joined calls, so most tests check both directions. Malformed times must give an error, while
 * malformed lists quietly become empty.
 */
#include <gtest/gtest.h>

#include "storage/models.h"
#include "storage/time.h"

using namespace corvantis::storage;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Numbers are read as Unix seconds and text as a timestamp with a zone. The zone changes how the
// time prints, not the instant: 12:00:00+02:00 and 10:00:00Z both give 1714557600.
TEST(SQLiteTime, ScanEachStorageClass) {
  struct Case {
    DBValue in;
    int64_t unix;
    int32_t nanos;
    seconds offset;
    std::string text;
  };
  const Case cases[] = {
      {int64_t{1700000000}, 1700000000, 0, seconds(0), "2023-11-14T22:13:20Z"},
      {int64_t{-1}, -1, 0, seconds(0), "1969-12-31T23:59:59Z"},
      {1700000000.999, 1700000000, 0, seconds(0), "2023-11-14T22:13:20Z"},
      {-1.5, -1, 0, seconds(0), "1969-12-31T23:59:59Z"},  // toward zero, not down
      {std::string("2024-05-01T12:00:00+02:00"), 1714557600, 0, hours(2), "2024-05-01T12:00:00+02:00"},
      {std::string("2024-05-01T10:00:00.123456789Z"), 1714557600, 123456789, seconds(0),
       "2024-05-01T10:00:00.123456789Z"},
      {std::string("2024-02-29T23:30:00.5-05:30"), 1709269200, 500000000, -(hours(5) + minutes(30)),
       "2024-02-29T23:30:00.5-05:30"},
  };
  for (const auto& c : cases) {
    SQLiteTime t;
    auto err = t.Scan(c.in);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(t.Unix(), c.unix) << c.text;
    EXPECT_EQ(t.Nanosecond(), c.nanos) << c.text;
    EXPECT_EQ(t.Offset(), c.offset) << c.text;
    EXPECT_EQ(t.String(), c.text);
    // Value drops the fraction and the offset: 23:30:00.5-05:30 is written back as plain
    // 1709269200.
    EXPECT_EQ(t.Value(), c.unix) << "written back as whole seconds";
  }

  // Starts from a non-zero time so that the NULL scan has something to clear. The zero time is in
  // year 1, not at the Unix epoch.
  SQLiteTime t = SQLiteTime::FromUnix(5);
  ASSERT_FALSE(t.Scan(std::monostate{}));
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.String(), "0001-01-01T00:00:00Z");
}

TEST(SQLiteTime, ScanRejects) {
  struct Case {
    DBValue in;
    std::string prefix;
  };
  const Case cases[] = {
      {Blob{"\x01"}, "cannot scan []uint8 as SQLiteTime"},
      {std::string("yesterday"), "parse time \"yesterday\": "},
      {std::string("2024-05-01 10:00:00Z"), "parse time \"2024-05-01 10:00:00Z\": "},
      {std::string("2024-05-01T10:00:00"), "parse time \"2024-05-01T10:00:00\": "},  // no zone
      {std::string("2024-02-30T10:00:00Z"), "parse time "},
      {std::string("2024-05-01T24:00:00Z"), "parse time "},
      {std::string("2024-05-01T10:00:00.Z"), "parse time "},
      {std::string("2024-05-01T10:00:00Zjunk"), "parse time "},
      {std::string(""), "parse time \"\": "},
  };
  for (const auto& c : cases) {
    SQLiteTime t;
    auto err = t.Scan(c.in);
    ASSERT_TRUE(err) << c.prefix;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    // What follows the prefix is left open.
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
  }
}

TEST(SQLiteTime, NowAndNull) {
  auto before = std::chrono::system_clock::now();
  SQLiteTime n = Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(n.Offset(), seconds(0));
  EXPECT_GE(n.Time(), std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(n.Time(), std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
  EXPECT_EQ(n.Unix(), std::chrono::duration_cast<seconds>(n.Time().time_since_epoch()).count());

  NullSQLiteTime nt{SQLiteTime::FromUnix(77), true};
  ASSERT_FALSE(nt.Scan(std::monostate{}));
  EXPECT_FALSE(nt.Valid);
  EXPECT_EQ(nt.Time.Unix(), 77) << "NULL leaves the time as it was";
  // Value goes by Valid, not by Time, which still holds 77 here.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(nt.Value()));
  ASSERT_FALSE(nt.Scan(int64_t{99}));
  EXPECT_TRUE(nt.Valid);
  EXPECT_EQ(std::get<int64_t>(nt.Value()), 99);
}

TEST(TaskLists, JoinAndDecode) {
  Task t;
  // An empty list is joined to an empty string, not to "[]".
  EXPECT_EQ(t.ReposJoined(), "");
  EXPECT_EQ(t.StepsJoined(), "");
  t.Repos = {"a", "b \"q\"", "репо"};
  t.Steps = {{"s", ""}};
  EXPECT_EQ(t.ReposJoined(), R"(["a","b \"q\"","репо"])");
  EXPECT_EQ(t.StepsJoined(), R"([{"title":"s","ac":""}])");

  Task back;
  back.SetReposFromDB(t.ReposJoined());
  back.SetStepsFromDB(t.StepsJoined());
  EXPECT_EQ(back.Repos, t.Repos);
  EXPECT_EQ(back.Steps, t.Steps);

  // Anything that is not a clean array of the right shape leaves the list empty.
  for (const char* bad : {"", "[", "{}", "\"a\"", "[1]", "[\"a\", 2]", "null"}) {
    Task x;
    // The stale entry shows that bad input clears the list rather than leaving it alone. For ["a",
    // 2] even the good first element is not kept.
    x.Repos = {"stale"};
    x.SetReposFromDB(bad);
    EXPECT_TRUE(x.Repos.empty()) << bad;
  }
  for (const char* bad : {"", "[\"title\"]", "[{\"title\": 5}]", "{\"title\":\"x\"}"}) {
    Task x;
    x.Steps = {{"stale", ""}};
    x.SetStepsFromDB(bad);
    EXPECT_TRUE(x.Steps.empty()) << bad;
  }
}

// A non-empty Repos wins outright and is not merged with Repo. An empty Repo gives an empty list,
// not a list holding one empty string.
TEST(TaskLists, EffectiveRepos) {
  struct Case {
    std::string repo;
    std::vector<std::string> repos, want;
  };
  const Case cases[] = {
      {"old", {"a", "b"}, {"a", "b"}},
      {"old", {}, {"old"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    Task t;
    t.Repo = c.repo;
    t.Repos = c.repos;
    EXPECT_EQ(t.EffectiveRepos(), c.want) << c.repo;
  }
}
