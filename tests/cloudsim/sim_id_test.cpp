/*
 * Checks that a 128-bit id survives parsing and printing in its two forms, 22 characters of six
 * bits each and hyphenated hex. A known id pins the exact text, and several spellings must parse
 * to one equal value. Malformed texts must yield no value, and random ids must come back unchanged
 * from either form.
 */
#include <gtest/gtest.h>

#include "sim_id.h"

namespace nolvo::cloudsim {
namespace {

TEST(SimId, ShortAndLongFormsOfAKnownId) {
  const auto id = ParseSimId("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Short(), "a6e4EJ2tEdGAtADAT9QwyA");
  EXPECT_EQ(id->Long(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(ParseSimId("AAAAAAAAAAAAAAAAAAAAAA")->Long(), "00000000-0000-0000-0000-000000000000");
}

TEST(SimId, EveryAcceptedSpellingReadsAsTheSameId) {
  const auto expected = ParseSimId("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  for (const char* text : {"a6e4EJ2tEdGAtADAT9QwyA", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    const auto id = ParseSimId(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, *expected) << text;
  }
}

TEST(SimId, RejectsTextsThatAreNoId) {
  // In order: 21 characters, a padding sign, a stray prefix, a non-hex digit, and a '+' where a
  // hyphen belongs.
  for (const char* text : {"", "a6e4EJ2tEdGAtADAT9Qwy", "a6e4EJ2tEdGAtADAT9Qwy=", "x6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b810+9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(ParseSimId(text)) << text;
  }
}

TEST(SimId, RandomIdsRoundTripThroughBothForms) {
  for (int i = 0; i < 100; ++i) {
    const SimId id = RandomSimId();
    ASSERT_EQ(id.Short().size(), 22u);
    EXPECT_EQ(ParseSimId(id.Short()), id);
    EXPECT_EQ(ParseSimId(id.Long()), id);
    // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen.
    EXPECT_EQ(id.Long()[14], '4');  // version 4
  }
}

}  // namespace
}  // namespace nolvo::cloudsim
