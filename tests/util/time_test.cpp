/*
 * Checks Time, an instant with nanoseconds and a zone offset, together with its text forms and the
 * calendar arithmetic. Most tests build a value from civil fields, format it and compare the text;
 * where a parser exists, they also read it back.
 */
#include "util/time.h"

#include <gtest/gtest.h>

namespace nolvo {
namespace {

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  // The zero time is the start of year 1, so the Unix epoch is an ordinary, non-zero value.
  EXPECT_FALSE(Time::FromUnix(0, 0, 0).IsZero());
}

TEST(TimeTest, RFC3339Forms) {
  struct Case {
    std::int32_t nanos;
    std::int32_t offset;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "2024-05-01T10:20:30Z"},
      {500000000, 0, "2024-05-01T10:20:30.5Z"},
      {123456789, 0, "2024-05-01T10:20:30.123456789Z"},
      {1, 0, "2024-05-01T10:20:30.000000001Z"},
      {120000000, 2 * 3600, "2024-05-01T10:20:30.12+02:00"},
      {0, -(9 * 3600 + 30 * 60), "2024-05-01T10:20:30-09:30"},
      {0, 5 * 3600 + 45 * 60, "2024-05-01T10:20:30+05:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Time t = Time::FromCivil(2024, 5, 1, 10, 20, 30, c.nanos, c.offset);
    EXPECT_EQ(FormatRFC3339(t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.has_value());
    // Identical also compares the offset, which == ignores, so this proves that the zone survives
    // the round trip.
    EXPECT_TRUE(back->Identical(t));
  }
}

TEST(TimeTest, SameInstantInDifferentZonesIsEqual) {
  const Time utc = Time::FromCivil(2024, 5, 1, 8, 0, 0, 0, 0);
  // 10:00 at +02:00 is 08:00 UTC, the same instant as `utc`.
  const Time plus2 = Time::FromCivil(2024, 5, 1, 10, 0, 0, 0, 7200);
  EXPECT_EQ(utc, plus2);
  EXPECT_FALSE(utc.Identical(plus2));
  EXPECT_EQ(FormatRFC3339(plus2.InUTC()), "2024-05-01T08:00:00Z");
  EXPECT_LT(utc, utc.Add(std::chrono::nanoseconds(1)));
  // Subtracting 1.5 s from a whole second has to borrow: 08:00:00 becomes 07:59:58 plus
  // 500,000,000 ns.
  EXPECT_EQ(FormatRFC3339(utc.Add(-std::chrono::milliseconds(1500))), "2024-05-01T07:59:58.5Z");
}

TEST(TimeTest, ParsingRejectsMalformedTexts) {
  for (const char* text : {"", "2024-05-01", "2024-05-01T10:20:30", "2024-05-01T10:20:30+0200",
                           "2024-13-01T10:20:30Z", "2024-05-01T24:00:00Z", "2024-05-01T10:20:30.Z",
                           "2024-05-01T10:20:30Zjunk", "24-05-01T10:20:30Z"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

TEST(TimeTest, LogTimestampHasMillisecondsAndCompactOffset) {
  // Milliseconds are cut off, not rounded: 123,999,999 ns prints as .123. There are always three
  // digits, so 7,000,000 ns prints as .007.
  EXPECT_EQ(FormatLogTimestamp(Time::FromCivil(2024, 5, 1, 10, 20, 30, 123999999, 7200)),
            "2024-05-01T10:20:30.123+0200");
  EXPECT_EQ(FormatLogTimestamp(Time::FromCivil(2024, 5, 1, 10, 20, 30, 0, 0)), "2024-05-01T10:20:30.000Z");
  EXPECT_EQ(FormatLogTimestamp(Time::FromCivil(2024, 5, 1, 10, 20, 30, 7000000, -3 * 3600)),
            "2024-05-01T10:20:30.007-0300");
}

TEST(TimeTest, BackupStampIsUtcAndRoundTrips) {
  const Time t = Time::FromCivil(2024, 5, 1, 10, 20, 30, 123456789, 7200);
  // The stamp carries no zone, so the time is converted to UTC first: 10:20:30 at +02:00 becomes
  // 08-20-30.
  EXPECT_EQ(FormatBackupStamp(t), "2024-05-01T08-20-30.123");
  auto back = ParseBackupStamp("2024-05-01T08-20-30.123");
  ASSERT_TRUE(back.has_value());
  // Digits below the millisecond are lost in the stamp, so 123,456,789 ns comes back as
  // 123,000,000.
  EXPECT_EQ(*back, Time::FromCivil(2024, 5, 1, 8, 20, 30, 123000000, 0));
  EXPECT_FALSE(ParseBackupStamp("2024-05-01T08:20:30.123").has_value());
  EXPECT_FALSE(ParseBackupStamp("2024-05-01T08-20-30").has_value());
}

TEST(TimeTest, NowIsInTheLocalZone) {
  const Time now = Time::Now();
  // The offset is looked up for the instant itself, since a zone's offset can change over the
  // year.
  EXPECT_EQ(now.OffsetSeconds(), LocalOffsetAt(now.UnixSeconds()));
  const auto sys = now.ToSys();
  EXPECT_EQ(Time::FromSys(sys), now);
}

TEST(TimeTest, CivilDayConversionsAgree) {
  // Includes 0001-01-01 (-719162), the day before the epoch (-1), the leap day 2000-02-29 (11016)
  // and 9999-12-31 (2932896).
  for (std::int64_t days : {-719162LL, -1LL, 0LL, 59LL, 11016LL, 19844LL, 2932896LL}) {
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    EXPECT_EQ(DaysFromCivil(y, m, d), days);
  }
  // The round trip would also pass if both functions were shifted by the same amount; these fixed
  // dates rule that out.
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
}

}  // namespace
}  // namespace nolvo
