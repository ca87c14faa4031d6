/*
 * Converts between Unix seconds, calendar fields and three text forms: RFC 3339, log timestamps
 * and backup stamps. A Time holds Unix seconds, nanoseconds and an offset that affects only the
 * calendar view; the functions that make one go through FromUnix(), which brings the nanoseconds
 * into 0 to 999999999. Formatting goes through ToCivil(), which adds the offset, and parsing
 * through FromCivil(), which takes it off again. The caches for the zone offset and the log text
 * are per thread and so need no lock.
 */
#include "util/time.h"

#include <climits>
#include <cstdint>

#include <ctime>

#include <fmt/format.h>

namespace nolvo {

// Counts years from 1 March, which puts the leap day at the end of the year and lets one formula
// cover the month lengths. 1970-01-01 becomes day 306 of year 1969: era 4, year 369 within it, day
// 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // An era is 400 years or 146097 days. Subtracting 399 makes the division round down for negative
  // years, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and the sum wraps round to the wanted month index: March is 0,
  // February 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil(), using the same eras and the same year that starts in March.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  y += m <= 2;
}

std::int32_t LocalOffsetAt(std::int64_t unixSeconds) {
  // The zone lookup takes a process-wide lock and costs more than everything else in reading the clock; within
  // one second the offset cannot change, so each thread remembers its last answer.
  thread_local std::int64_t cachedSecond = INT64_MIN;
  thread_local std::int32_t cachedOffset = 0;
  if (unixSeconds == cachedSecond) return cachedOffset;
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // On failure the time is treated as UTC, and the cache keeps its last good answer.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  cachedSecond = unixSeconds;
  cachedOffset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return cachedOffset;
}

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  Time t;
  t.sec_ = seconds + nanos / 1000000000;
  t.nsec_ = nanos % 1000000000;
  // The remainder takes the sign of nanos, so a negative one borrows a second: 10 s and -1 ns
  // become 9 s and 999999999 ns.
  if (t.nsec_ < 0) {
    t.nsec_ += 1000000000;
    t.sec_ -= 1;
  }
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Rounds down before the zone lookup, so that the offset is asked for the second that contains
  // the instant, before 1970 too.
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  return FromUnix(sec, static_cast<std::int32_t>(rem), LocalOffsetAt(sec));
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second, std::int32_t nanos,
                     std::int32_t offsetSeconds) {
  const std::int64_t days = DaysFromCivil(year, month, day);
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset comes off: 12:00 at +02:00 is stored as 10:00 UTC.
  return FromUnix(local - offsetSeconds, nanos, offsetSeconds);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec_) + nanoseconds(nsec_)));
}

Time Time::InLocal() const { return FromUnix(sec_, nsec_, LocalOffsetAt(sec_)); }
Time Time::InUTC() const { return FromUnix(sec_, nsec_, 0); }

Time Time::Add(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  // The nanosecond sum lies between -999999999 and 1999999998, which fits 32 bits, and FromUnix()
  // normalises it. The offset is carried over unchanged, even across a daylight saving change;
  // InLocal() looks it up anew.
  return FromUnix(sec_ + n / 1000000000, nsec_ + static_cast<std::int32_t>(n % 1000000000), offset_);
}

Time::Civil Time::ToCivil() const {
  const std::int64_t local = sec_ + offset_;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Division truncates towards zero, so times before 1970 need a step back: -1 s becomes day -1,
  // second 86399, that is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return Civil{static_cast<int>(y),         m,    d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60), nsec_};
}

std::string FormatOffset(std::int32_t offsetSeconds, bool colon, bool zForUTC) {
  if (offsetSeconds == 0 && zForUTC) return "Z";
  // The sign is taken from the whole offset, since the hours alone would lose it: -1800 gives
  // "-00:30". Seconds of the offset are dropped.
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return colon ? fmt::format("{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, abs / 3600, abs / 60 % 60);
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

void AppendRFC3339(std::string& out, const Time& t) {
  // Written digit by digit: the activity log formats a time for each of up to a hundred thousand events.
  const auto c = t.ToCivil();
  // The longest text needs 46 characters: 11 for the year, 15 up to the seconds, 10 for the
  // fraction and 10 for the offset.
  char buf[64];
  char* p = buf;
  // Fills the field from the right with leading zeros. Digits beyond the width would be lost,
  // hence the range checks on the year and the offset hours.
  const auto digits = [&p](std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  if (c.year >= 0 && c.year <= 9999) {
    digits(c.year, 4);
  } else {
    p = fmt::format_to(p, "{:04}", c.year);
  }
  *p++ = '-';
  digits(c.month, 2);
  *p++ = '-';
  digits(c.day, 2);
  *p++ = 'T';
  digits(c.hour, 2);
  *p++ = ':';
  digits(c.minute, 2);
  *p++ = ':';
  digits(c.second, 2);
  if (c.nanos != 0) {
    *p++ = '.';
    std::int32_t nanos = c.nanos;
    int width = 9;
    // Strips trailing zeros while the width keeps the leading ones: 5000000 ends as 5 with width
    // 3, written ".005". The loop ends because nanos is not zero.
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    digits(nanos, width);
  }
  const std::int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const std::int32_t abs = offset < 0 ? -offset : offset;
    *p++ = offset < 0 ? '-' : '+';
    if (abs / 3600 < 100) {
      digits(abs / 3600, 2);
    } else {
      p = fmt::format_to(p, "{:02}", abs / 3600);
    }
    *p++ = ':';
    digits(abs / 60 % 60, 2);
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

namespace {

// Reads exactly count digits; pos and out change only on success.
bool ReadDigits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  pos += count;
  out = v;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const auto bad = [&] { return Fail("cannot parse \"{}\" as RFC 3339 time", s); };
  if (!ReadDigits(s, pos, 4, year) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !ReadDigits(s, pos, 2, day))
    return bad();
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return bad();
  ++pos;
  if (!ReadDigits(s, pos, 2, hour) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, minute) || !Expect(s, pos, ':') ||
      !ReadDigits(s, pos, 2, second))
    return bad();
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so a finer fraction is truncated and nanos
      // cannot overflow.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!ReadDigits(s, pos, 2, oh) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, om)) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    // A time without a zone is refused, as its instant would be unknown.
    return bad();
  }
  // Trailing text is an error. Second 60 is let through for leap seconds, and FromCivil() turns it
  // into the first second of the next minute.
  if (pos != s.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return bad();
  return Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

std::string FormatLogTimestamp(const Time& t) {
  // Every log entry carries one; the text up to the seconds and the offset are reused for entries of the same
  // second, so the usual entry only fills in its milliseconds.
  struct Cached {
    std::int64_t second = INT64_MIN;
    std::int32_t offset = 0;
    std::string head, offsetText;
  };
  thread_local Cached cache;
  const auto c = t.ToCivil();
  const std::int64_t second = t.UnixSeconds();
  // The offset is part of the key because the same second reads differently in another zone.
  if (second != cache.second || t.OffsetSeconds() != cache.offset) {
    cache.head =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", c.year, c.month, c.day, c.hour, c.minute, c.second);
    cache.offsetText = FormatOffset(t.OffsetSeconds(), false, true);
    cache.second = second;
    cache.offset = t.OffsetSeconds();
  }
  std::string out;
  out.reserve(cache.head.size() + 3 + cache.offsetText.size());
  out += cache.head;
  // Truncates instead of rounding, so 999.9 ms prints as 999 and never spills into the cached
  // second.
  const int millis = c.nanos / 1000000;
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += cache.offsetText;
  return out;
}

// Always in UTC and of fixed width, so for years 0 to 9999 the stamps sort as text in time order.
// Dashes stand in for the colons of the time.
std::string FormatBackupStamp(const Time& t) {
  const auto c = t.InUTC().ToCivil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanos / 1000000);
}

Result<Time> ParseBackupStamp(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!ReadDigits(s, pos, 4, year) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !ReadDigits(s, pos, 2, day) || !Expect(s, pos, 'T') || !ReadDigits(s, pos, 2, hour) || !Expect(s, pos, '-') ||
      !ReadDigits(s, pos, 2, minute) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, second) ||
      !Expect(s, pos, '.') || !ReadDigits(s, pos, 3, millis) || pos != s.size() || month < 1 || month > 12 || day < 1 ||
      day > 31)
    return Fail("not a backup time stamp: {}", s);
  // Offset 0 matches the UTC that FormatBackupStamp() writes; a round trip keeps the instant down
  // to the millisecond.
  return Time::FromCivil(year, month, day, hour, minute, second, millis * 1000000, 0);
}

}  // namespace nolvo
