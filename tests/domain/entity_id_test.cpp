/*
 * Fixes the behaviour of a 16-byte identifier and its two text forms: 22 characters of URL-safe
 * Base64 without padding, and the usual hyphenated UUID. NewEntityIdFrom accepts both forms, while
 * initFromString and JSON take the short one only. Most tests read a text, compare the bytes or
 * write them out again, so a change in either direction shows up.
 */
#include "domain/entity_id.h"

#include <gtest/gtest.h>

#include <set>

namespace nolvo::domain {
namespace {

constexpr const char* kLong = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kShort = "a6e4EJ2tEdGAtADAT9QwyA";

// Uses EXPECT because the ASSERT macros work only in functions that return void. After a failed
// read the test goes on with the zero identifier and does not touch an empty result.
EntityId Must(std::string_view text) {
  auto id = NewEntityIdFrom(text);
  EXPECT_TRUE(id.has_value()) << text << ": " << (id ? "" : id.error().Text());
  return id.value_or(EntityId{});
}

TEST(EntityIdTest, ZeroIdentifierInBothForms) {
  EntityId zero;
  // 128 bits fill 21 characters of six bits and leave two bits for a 22nd; six zero bits are
  // written as "A".
  EXPECT_EQ(zero.String(), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(zero.LongString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(zero.IsZero());
}

TEST(EntityIdTest, KnownIdentifierInBothForms) {
  const EntityId id = Must(kLong);
  EXPECT_EQ(id.String(), kShort);
  EXPECT_EQ(id.LongString(), kLong);
  EXPECT_EQ(id.Uuid[0], 0x6b);
  EXPECT_EQ(id.Uuid[15], 0xc8);
  EXPECT_EQ(Must(kShort), id);
}

TEST(EntityIdTest, ShortFormUsesTheUrlSafeAlphabet) {
  EntityId id;
  id.Uuid.fill(0xff);
  // The first six bits of 0xfb are 111110, or 62, written "-"; the following groups are 63,
  // written "_". The last two bits, padded with four zeros, make 110000, or 48, which is "w".
  id.Uuid[0] = 0xfb;
  EXPECT_EQ(id.String(), "-____________________w");
  EXPECT_EQ(Must(id.String()), id);
}

TEST(EntityIdTest, EveryUuidTextFormGivesTheSameIdentifier) {
  const EntityId expected = Must(kLong);
  for (const char* text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b8109dad11d180b400c04fd430c8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "urn:uuid:6ba7b8109dad11d180b400c04fd430c8"}) {
    SCOPED_TRACE(text);
    const EntityId id = Must(text);
    EXPECT_EQ(id, expected);
    EXPECT_EQ(id.LongString(), kLong);
  }
}

TEST(EntityIdTest, MalformedTextsFail) {
  struct Case {
    const char* text;
    bool invalidEntityId;  // the short-form error rather than the UUID parser's
  };
  // A text that contains the UUID pattern goes to the UUID parser and fails with that parser's
  // error. Everything else is taken for a short form, which allows neither padding nor spaces.
  const Case cases[] = {
      {"x6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},  // pattern found, length wrong
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8x", false},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", true},  // no pattern: read as a short form
      {"", true},
      {"AAAAAAAAAAAAAAAAAAAAA", true},    // 21 characters
      {"AAAAAAAAAAAAAAAAAAAAAAA", true},  // 23 characters
      {"AAAAAAAAAAAAAAAAAAAA==", true},
      {"AAAAAAAAAAAAAAAAAAAAA=", true},
      {"AAAAAAAAAA AAAAAAAAAAA", true},
      {"AAAAAAAAAA*AAAAAAAAAAA", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = NewEntityIdFrom(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(Is(id.error(), ErrInvalidEntityId), c.invalidEntityId) << id.error().Text();
    if (c.invalidEntityId) {
      EXPECT_EQ(id.error().Text(), "invalid entity ID");
    }
  }
}

TEST(EntityIdTest, ShortFormReadingIsLenient) {
  const EntityId zero;
  // "B" stands for 000001: its upper two bits belong to the identifier and the lower four are
  // dropped. Different texts can therefore mean the same identifier, so compare identifiers and
  // not their texts.
  EXPECT_EQ(Must("AAAAAAAAAAAAAAAAAAAAAB"), zero);  // unused low bits of the last character
  // Line breaks are skipped wherever they stand, unlike a space, which is refused above.
  EXPECT_EQ(Must("AAAAAAAAAA\r\nAAAAAAAAAAAA\n"), zero);
  // "+" and "/" read like "-" and "_".
  EXPECT_EQ(Must("+" + std::string(20, '/') + "w"), Must("-____________________w"));
}

TEST(EntityIdTest, FailedReadKeepsThePreviousValue) {
  EntityId id = Must(kShort);
  // A failed read must not leave a half-filled identifier behind, so the old value is checked
  // after each failure.
  EXPECT_FALSE(id.initFromString("nope").has_value());
  EXPECT_EQ(id.String(), kShort);
  // initFromString reads the short form only.
  EXPECT_FALSE(id.initFromString(kLong).has_value());
  EXPECT_EQ(id.String(), kShort);
}

TEST(EntityIdTest, RandomIdentifiersAreVersion4AndRoundTrip) {
  std::set<EntityId> seen;
  for (int i = 0; i < 200; ++i) {
    const EntityId id = EntityId::NewRandom();
    ASSERT_EQ(id.String().size(), 22u);
    // In a random UUID the upper half of byte 6 holds the version, 4, and the top two bits of byte
    // 8 are 10.
    EXPECT_EQ(id.Uuid[6] >> 4, 4);
    EXPECT_EQ(id.Uuid[8] & 0xC0, 0x80);
    EXPECT_EQ(Must(id.String()), id);
    EXPECT_EQ(Must(id.LongString()), id);
    EntityId back;
    ASSERT_TRUE(back.initFromString(id.String()).has_value());
    EXPECT_EQ(back, id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(EntityIdTest, JsonCarriesTheShortFormOnly) {
  const EntityId id = Must(kLong);
  EXPECT_EQ(nlohmann::ordered_json(id).dump(), std::string("\"") + kShort + "\"");

  // Tells the two kinds of failure apart: the JSON library's own exception for a value of the
  // wrong type, and the identifier's error for a text it cannot read.
  const auto read = [](const char* json) -> std::string {
    try {
      (void)nlohmann::json::parse(json).get<EntityId>();
      return "ok";
    } catch (const nlohmann::json::exception&) {
      return "type error";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  };
  EXPECT_EQ(read("\"a6e4EJ2tEdGAtADAT9QwyA\""), "ok");
  EXPECT_EQ(read("\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\""), "invalid entity ID");
  // Null counts as an unreadable identifier here and not as a wrong type, unlike a number or an
  // object.
  EXPECT_EQ(read("null"), "invalid entity ID");
  EXPECT_EQ(read("12"), "type error");
  EXPECT_EQ(read("{}"), "type error");
}

TEST(EntityIdTest, OrderingAndHashFollowTheBytes) {
  EntityId a, b;
  // Only the last byte differs, so an ordering or a hash that skipped the end of the identifier
  // would fail.
  b.Uuid[15] = 1;
  EXPECT_LT(a, b);
  EXPECT_NE(std::hash<EntityId>{}(a), std::hash<EntityId>{}(b));
}

}  // namespace
}  // namespace nolvo::domain
