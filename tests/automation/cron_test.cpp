/*
 * Checks cron matching at three levels: one element of a field, a comma-separated field, and a
 * whole five-field expression against a moment or a broken-down local time. Elements are tested by
 * trying each value the field can take and comparing the resulting set, so an extra match fails as
 * surely as a missing one. Whole expressions run from one shared table under several TZ settings,
 * with each moment computed backwards from the local minute it should show. TZ is state of the
 * whole process, so it has to be set before Matches is called and stay set during the call.
 */
#include "automation/cron.h"

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nexadel::automation {
namespace {

using namespace std::chrono;
using testing::ScopedEnv;

// Tries the values one by one and collects those that PartMatches accepts, which turns a rule into
// a set that can be compared.
std::set<int> MatchingValues(std::string_view part, int lowest, int highest) {
  std::set<int> values;
  // The day-of-week field takes 7 as a bound, but the clock never gives it.
  const int last_value = highest == 7 ? 6 : highest;
  for (int value = lowest; value <= last_value; ++value) {
    if (PartMatches(part, value, lowest, highest)) values.insert(value);
  }
  return values;
}

// The bounds are those of the field, as passed to PartMatches; expected holds the full set of
// matches, empty for a rejected element.
struct PartCase {
  std::string part;
  int lowest;
  int highest;
  std::set<int> expected;
};

TEST(CronPartTest, MatchesExactlyTheValuesItsRulesGive) {
  const PartCase cases[] = {
      {"*", 0, 59,
       [] {
         std::set<int> all;
         for (int v = 0; v < 60; ++v) all.insert(v);
         return all;
       }()},
      {"*/15", 0, 59, {0, 15, 30, 45}},
      {"/15", 0, 59, {0, 15, 30, 45}},
      {"*/2", 1, 31, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}},
      {"*/5", 1, 12, {1, 6, 11}},
      {"10-50/15", 0, 59, {15, 30, 45}},
      {"5/15", 0, 59, {}},
      {"0/15", 0, 59, {0}},
      {"7", 0, 7, {}},
      {"0", 0, 7, {0}},
      {"5-7", 0, 7, {5, 6}},
      {"*/2", 0, 7, {0, 2, 4, 6}},
      {"17", 0, 59, {17}},
      {"+5", 0, 59, {5}},
      {"+1-+3", 0, 59, {1, 2, 3}},
      {"*/+20", 0, 59, {0, 20, 40}},
      {"20-22", 0, 59, {20, 21, 22}},
      {"1-2-3", 0, 59, {1}},
      {"0-100", 0, 23,
       [] {
         std::set<int> all;
         for (int v = 0; v < 24; ++v) all.insert(v);
         return all;
       }()},
      {"", 0, 59, {0}},
      {"", 1, 31, {1}},
      // Malformed or out of the field: nothing.
      {"60", 0, 59, {}},
      {"24", 0, 23, {}},
      {"0", 1, 31, {}},
      {"13", 1, 12, {}},
      {"50-10", 0, 59, {}},
      {"*/0", 0, 59, {}},
      {"*/-1", 0, 59, {}},
      {"*/", 0, 59, {}},
      {"*/x", 0, 59, {}},
      {"5/", 0, 59, {}},
      {"a", 0, 59, {}},
      {"1a", 0, 59, {}},
      {"5.0", 0, 59, {}},
      {"0x5", 0, 59, {}},
      {"++5", 0, 59, {}},
      {"+", 0, 59, {}},
      {"-5", 0, 59, {}},
      {"5-", 0, 59, {}},
      {"-", 0, 59, {}},
      {"*-5", 0, 59, {}},
      {"**", 0, 59, {}},
      {"99999999999999999999", 0, 59, {}},
      {"*/99999999999999999999", 0, 59, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchingValues(c.part, c.lowest, c.highest), c.expected)
        << "element \"" << c.part << "\" in " << c.lowest << "-" << c.highest;
  }
}

TEST(CronFieldTest, AnyElementOfTheListMatches) {
  EXPECT_TRUE(FieldMatches("1,15,30", 15, 0, 59));
  EXPECT_FALSE(FieldMatches("1,15,30", 16, 0, 59));
  EXPECT_TRUE(FieldMatches("50-10,20", 20, 0, 59));  // a malformed element spoils only itself
  // The gap between the commas is an empty element, which counts as the field's lowest value, here
  // 0. The trailing comma in "5," below behaves the same way.
  EXPECT_TRUE(FieldMatches("1,,5", 0, 0, 59));
  EXPECT_TRUE(FieldMatches("1,,5", 5, 0, 59));
  EXPECT_FALSE(FieldMatches("1,,5", 2, 0, 59));
  EXPECT_TRUE(FieldMatches("5,", 0, 0, 59));
  // The second element accepts 40 even though the first one ends at 5.
  EXPECT_TRUE(FieldMatches("1-5/2,*/20", 40, 0, 59));
  EXPECT_TRUE(FieldMatches("1-5/2,*/20", 4, 0, 59));  // steps count from 0, not from the range's start
  EXPECT_FALSE(FieldMatches("1-5/2,*/20", 3, 0, 59));
}

struct LocalMinute {
  int year, month, day, hour, minute;
};

// The moment whose local time, in a zone `offset` away from UTC, is `local` (plus 17 s).
system_clock::time_point MomentOf(const LocalMinute& local, seconds offset) {
  const sys_days date = year_month_day{year{local.year}, month{static_cast<unsigned>(local.month)},
                                       day{static_cast<unsigned>(local.day)}};
  // Subtracting the offset turns local time into UTC: 07:30 in a zone at -6 hours becomes 13:30:17
  // UTC. The 17 seconds show that a match does not depend on being at the start of the minute.
  return date + hours(local.hour) + minutes(local.minute) + seconds(17) - offset;
}

// The expected result is tied to the local minute, so the same case must hold in whichever zone it
// is run.
struct MatchCase {
  std::string expression;
  LocalMinute local;
  bool expected;
};

// 2026-03-01 is a Sunday, 2026-03-05 a Thursday, 2026-06-01 a Monday.
const MatchCase kMatchCases[] = {
    {"* * * * *", {2026, 3, 5, 7, 30}, true},
    {"30 7 * * *", {2026, 3, 5, 7, 30}, true},
    {"30 7 * * *", {2026, 3, 5, 7, 31}, false},
    {"30 7 * * *", {2026, 3, 5, 8, 30}, false},
    {"30 7 5 3 4", {2026, 3, 5, 7, 30}, true},
    {"30 7 5 3 5", {2026, 3, 5, 7, 30}, false},
    {"30 7 5 4 *", {2026, 3, 5, 7, 30}, false},
    {"30 7 6 * *", {2026, 3, 5, 7, 30}, false},
    {"*/15 * * * *", {2026, 3, 5, 7, 45}, true},
    {"*/15 * * * *", {2026, 3, 5, 7, 40}, false},
    {"0 0 */2 * *", {2026, 3, 5, 0, 0}, true},
    {"0 0 */2 * *", {2026, 3, 6, 0, 0}, false},
    {"10-50/15 * * * *", {2026, 3, 5, 7, 10}, false},
    {"10-50/15 * * * *", {2026, 3, 5, 7, 15}, true},
    {"5/15 * * * *", {2026, 3, 5, 7, 5}, false},
    // Day of month and day of week are joined by AND.
    {"0 9 1 * 1", {2026, 6, 1, 9, 0}, true},
    {"0 9 1 * 1", {2026, 6, 8, 9, 0}, false},
    {"0 9 1 * 1", {2026, 7, 1, 9, 0}, false},
    // Midnight on Sundays; 7 is no Sunday.
    {"0 0 * * 0", {2026, 3, 1, 0, 0}, true},
    {"0 0 * * 0", {2026, 3, 8, 0, 0}, true},
    {"0 0 * * 0", {2026, 3, 5, 0, 0}, false},
    {"0 0 * * 0", {2026, 3, 1, 0, 1}, false},
    {"0 0 * * 7", {2026, 3, 1, 0, 0}, false},
    {"* * * * 5-7", {2026, 3, 6, 12, 0}, true},
    {"* * * * 5-7", {2026, 3, 7, 12, 0}, true},
    {"* * * * 5-7", {2026, 3, 1, 12, 0}, false},
    {"1,,5 * * * *", {2026, 3, 5, 7, 0}, true},
    {"1,,5 * * * *", {2026, 3, 5, 7, 2}, false},
    {"+30 +7 * * *", {2026, 3, 5, 7, 30}, true},
    // Fields are separated by any run of white space, Unicode spaces included.
    {"  30\t7 *  *\n*  ", {2026, 3, 5, 7, 30}, true},
    {"30\u00a07\u3000*\u2009* *", {2026, 3, 5, 7, 30}, true},
};

// Zones are written as a three-letter name and an offset with no summer time, the
// one form that both the C library of POSIX and Windows' C runtime read alike.
void ExpectCasesInZone(const char* zone, seconds offset) {
  // Stays in force for the whole loop. The offset has to describe the same zone as the string, or
  // the moments would show a different local minute than the table says.
  ScopedEnv tz("TZ", zone);
  for (const auto& c : kMatchCases) {
    const auto& l = c.local;
    EXPECT_EQ(Matches(c.expression, MomentOf(l, offset)), c.expected)
        << zone << ": \"" << c.expression << "\" at " << l.year << "-" << l.month << "-" << l.day << " " << l.hour
        << ":" << l.minute;
  }
}

TEST(CronMatchesTest, MatchesTheMinuteOfTheLocalClockInUtc) { ExpectCasesInZone("UTC0", seconds(0)); }

// The sign in a TZ string is the reverse of the usual one: "XYZ6" lies west of Greenwich, so its
// offset from UTC is -6 hours.
TEST(CronMatchesTest, MatchesTheMinuteOfTheLocalClockSixHoursBehindUtc) { ExpectCasesInZone("XYZ6", hours(-6)); }

TEST(CronMatchesTest, MatchesTheMinuteOfTheLocalClockInAHalfHourZone) {
  // With this offset the minutes differ too: 07:30 local is 02:00 UTC, so matching against UTC
  // minutes would fail here.
  ExpectCasesInZone("XYZ-5:30", hours(5) + minutes(30));
}

TEST(CronMatchesTest, TheSameMomentIsJudgedByTheLocalMinuteOfEachZone) {
  const auto moment = MomentOf({2026, 3, 5, 13, 30}, seconds(0));  // 13:30 UTC, 07:30 six hours behind
  {
    // The blocks keep the two TZ settings from overlapping.
    ScopedEnv tz("TZ", "UTC0");
    EXPECT_TRUE(Matches("30 13 * * *", moment));
    EXPECT_FALSE(Matches("30 7 * * *", moment));
  }
  {
    ScopedEnv tz("TZ", "XYZ6");
    EXPECT_FALSE(Matches("30 13 * * *", moment));
    EXPECT_TRUE(Matches("30 7 * * *", moment));
  }
}

TEST(CronMatchesTest, MalformedExpressionsMatchNoMinuteOfAnyHourOfAWeek) {
  // Covers wrong field counts, values outside their field and broken syntax. The last one has six
  // fields, so it fails on the count and not on its list.
  const std::string expressions[] = {
      "",           "   ",        "* * * *",    "* * * * * *", "a * * * *",   "*/0 * * * *",   "60 * * * *",
      "* 24 * * *", "* * 0 * *",  "* * 32 * *", "* * * 0 *",   "* * * 13 *",  "* * * * 7",     "50-10 * * * *",
      "-5 * * * *", "5- * * * *", "*/ * * * *", "*-5 * * * *", "5.0 * * * *", "*,* * * * * *",
  };
  for (const auto& expression : expressions) {
    int matched = 0;
    for (int weekday = 0; weekday < 7; ++weekday) {
      for (int hour = 0; hour < 24; ++hour) {
        // Each minute is tried in hours 0, 6, 12 and 18, and only minutes 0 and 59 in the others.
        // That makes 4 * 60 + 20 * 2 = 280 checks a day instead of 1440.
        for (int minute = 0; minute < 60; minute += hour % 6 == 0 ? 1 : 59) {
          // 2026-03-01 is a Sunday, weekday 0, so day 1 + weekday keeps date and weekday
          // consistent. Passing a local time directly leaves the time zone out of this test.
          const platform::LocalTime local{
              .year = 2026, .month = 3, .day = 1 + weekday, .hour = hour, .minute = minute, .weekday = weekday};
          if (Matches(expression, local)) ++matched;
        }
      }
    }
    EXPECT_EQ(matched, 0) << "\"" << expression << "\"";
  }
}

}  // namespace
}  // namespace nexadel::automation
