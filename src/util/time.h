// Points in time with the zone they are shown in, and their text forms: RFC 3339 for JSON, the log timestamp
// and the UTC form of log backup names. The database's own text form lives with the database code.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z; it outlives the range of std::chrono::nanoseconds, hence our own fields.
  Time() = default;

  static Time Now();  // in the local zone
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds);
  static Time FromSys(std::chrono::system_clock::time_point tp);  // in the local zone
  // From civil fields in a zone with the given offset.
  static Time FromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second, std::int32_t nanos,
                        std::int32_t offsetSeconds);

  bool IsZero() const { return sec_ == kZeroSeconds && nsec_ == 0; }
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSys() const;

  Time InLocal() const;  // same instant, local zone
  Time InUTC() const;    // same instant, UTC
  Time Add(std::chrono::nanoseconds d) const;

  // Civil fields in this time's zone.
  struct Civil {
    int year;
    unsigned month, day;
    int hour, minute, second;
    std::int32_t nanos;
  };
  Civil ToCivil() const;

  // Instants are compared; the zone does not matter.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // Same instant and same zone.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  std::int64_t sec_ = kZeroSeconds;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// The local zone's offset from UTC at the given instant, in seconds.
std::int32_t LocalOffsetAt(std::int64_t unixSeconds);

// "2024-05-01T10:20:30.5+02:00": up to nine fraction digits, trailing zeros dropped; "Z" for UTC.
std::string FormatRFC3339(const Time& t);
// The same text appended to `out`, for writers that build long JSON texts piece by piece.
void AppendRFC3339(std::string& out, const Time& t);
Result<Time> ParseRFC3339(std::string_view text);

// "2024-05-01T10:20:30.123+0200" in the local zone; "Z" for UTC.
std::string FormatLogTimestamp(const Time& t);

// "2024-05-01T08-20-30.123" in UTC, the stamp of a rotated log's backup name.
std::string FormatBackupStamp(const Time& t);
Result<Time> ParseBackupStamp(std::string_view text);

// Writes "+hh:mm" (colon true) or "+hhmm"; "Z" when the offset is zero and zForUTC is set.
std::string FormatOffset(std::int32_t offsetSeconds, bool colon, bool zForUTC);

// Civil calendar helpers (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace nolvo
