/*
 * Checks the conversion between Time and the text that database columns hold. Writing has a single
 * form, so its table pairs times with exact texts, while reading accepts several forms and its
 * table pairs texts with the instant and offset they must give. Two plain tests complete the
 * tables: one lists texts that must be refused, the other writes times and reads them back.
 */
#include "persistence/db_time.h"

#include <gtest/gtest.h>

namespace nolvo::persistence {
namespace {

constexpr std::int32_t kPlus2 = 2 * 3600;

struct FormatCase {
  const char* name;
  Time time;
  const char* text;
};

class FormatDbTimeTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatDbTimeTest, WritesTheStoredForm) { EXPECT_EQ(FormatDbTime(GetParam().time), GetParam().text); }

// The fraction is written without trailing zeros and disappears when it is 0, and UTC is written
// as +00:00. A negative offset keeps its sign in front of hours and minutes: -(5 * 3600 + 30 * 60)
// is -19800 seconds, which becomes -05:30.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormatDbTimeTest,
    ::testing::Values(
        FormatCase{"ZeroFraction", Time::FromCivil(2024, 5, 1, 10, 20, 30, 0, kPlus2), "2024-05-01 10:20:30+02:00"},
        FormatCase{"HalfSecond", Time::FromCivil(2024, 5, 1, 10, 20, 30, 500000000, kPlus2),
                   "2024-05-01 10:20:30.5+02:00"},
        FormatCase{"Nanoseconds", Time::FromCivil(2024, 5, 1, 10, 20, 30, 123456789, kPlus2),
                   "2024-05-01 10:20:30.123456789+02:00"},
        FormatCase{"UtcIsNotZ", Time::FromCivil(2024, 5, 1, 10, 20, 30, 0, 0), "2024-05-01 10:20:30+00:00"},
        FormatCase{"NegativeOffset", Time::FromCivil(2023, 12, 31, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)),
                   "2023-12-31 23:59:59-05:30"},
        FormatCase{"ZeroTime", Time(), "0001-01-01 00:00:00+00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  const char* text;
  Time expected;
  std::int32_t offset;
};

class ParseDbTimeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDbTimeTest, ReadsTheInstantAndZone) {
  auto t = ParseDbTime(GetParam().text);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(*t, GetParam().expected);
  // Checked apart from the instant, so a text that gives the right moment in the wrong zone still
  // fails.
  EXPECT_EQ(t->OffsetSeconds(), GetParam().offset);
}

const Time k102030 = Time::FromCivil(2024, 5, 1, 10, 20, 30, 0, kPlus2);
const Time k102030Half = Time::FromCivil(2024, 5, 1, 10, 20, 30, 500000000, kPlus2);
// The same clock reading as k102030 but two hours later as an instant, so a parser that ignored
// the offset would be caught.
const Time k102030Utc = Time::FromCivil(2024, 5, 1, 10, 20, 30, 0, 0);

// Missing parts count as zero: no offset means UTC, no seconds mean :00, and a date alone is
// midnight. In the long form the numeric offset decides, and the zone's short name and the "m="
// reading add nothing to the result.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseDbTimeTest,
    ::testing::Values(
        ParseCase{"Written", "2024-05-01 10:20:30+02:00", k102030, kPlus2},
        ParseCase{"WrittenWithFraction", "2024-05-01 10:20:30.5+02:00", k102030Half, kPlus2},
        ParseCase{"WithT", "2024-05-01T10:20:30.5+02:00", k102030Half, kPlus2},
        ParseCase{"TrailingZDropped", "2024-05-01T10:20:30Z", k102030Utc, 0},
        ParseCase{"NoOffsetIsUtc", "2024-05-01 10:20:30.000000001", k102030Utc.Add(std::chrono::nanoseconds(1)), 0},
        ParseCase{"HoursAndMinutes", "2024-05-01 10:20", Time::FromCivil(2024, 5, 1, 10, 20, 0, 0, 0), 0},
        ParseCase{"HoursAndMinutesWithT", "2024-05-01T10:20", Time::FromCivil(2024, 5, 1, 10, 20, 0, 0, 0), 0},
        ParseCase{"DateAlone", "2024-05-01", Time::FromCivil(2024, 5, 1, 0, 0, 0, 0, 0), 0},
        ParseCase{"LongForm", "2024-05-01 10:20:30.5 +0200 CEST", k102030Half, kPlus2},
        ParseCase{"LongFormWithMonotonicReading", "2024-05-01 10:20:30.5 +0200 CEST m=+0.001234567", k102030Half,
                  kPlus2},
        ParseCase{"LongFormUtc", "2024-05-01 10:20:30 +0000 UTC", k102030Utc, 0},
        ParseCase{"ZeroTime", "0001-01-01 00:00:00+00:00", Time(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Besides impossible dates and hours, this pins the forms that must not be mixed: an offset
// without a colon belongs to the long form, one with a colon may not be followed by a zone name,
// and an offset needs seconds before it. 30 February fails even in the leap year 2024.
TEST(ParseDbTime, RefusesTextOfNoKnownForm) {
  for (const char* text :
       {"", "yesterday", "2024-13-01", "2024-02-30 10:00:00", "2024-05-01 24:00:00", "2024-05-01 10:20:30+0200",
        "2024-05-01 10:20:30.5 +02:00 CEST", "1714551630", " 2024-05-01", "2024-05-01 10:20+02:00"}) {
    EXPECT_FALSE(ParseDbTime(text).has_value()) << text;
  }
}

TEST(ParseDbTime, ReadsBackWhatItWrites) {
  // Covers a current time in the local zone and in UTC, the zero time, and a fraction written in
  // shortened form.
  for (const Time& t : {Time::Now(), Time::Now().InUTC(), Time(), k102030Half}) {
    auto back = ParseDbTime(FormatDbTime(t));
    ASSERT_TRUE(back.has_value()) << FormatDbTime(t);
    EXPECT_TRUE(back->Identical(t)) << FormatDbTime(t);
  }
}

}  // namespace
}  // namespace nolvo::persistence
