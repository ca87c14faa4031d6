/*
 * Turns a point in time into database text and reads such text back. Reading has two stages: a
 * Reader walks the text and fills a Fields record with bare numbers, then Build checks their
 * ranges and makes the Time. ParseDbTime tries the long form first and the short forms second,
 * each with a fresh Fields, so nothing from a failed attempt leaks into the next.
 */
#include "persistence/db_time.h"

#include <fmt/format.h>

namespace nolvo::persistence {

std::string FormatDbTime(const Time& t) {
  const auto c = t.ToCivil();
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000" and then "05".
    // The trimming loop stops before the text is empty because nanos is not zero here.
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += FormatOffset(t.OffsetSeconds(), /*colon=*/true, /*zForUTC=*/false);
  return out;
}

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must be 1 to 12; Build checks this before calling.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// A cursor over the text with the small reading steps every form is made of.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char ch) const { return pos_ < s_.size() && s_[pos_] == ch; }
  bool Take(char ch) {
    if (!Peek(ch)) return false;
    ++pos_;
    return true;
  }
  bool Digits(std::size_t count, int& out) {
    // On failure neither the position nor `out` changes, since both are set after the last digit
    // has passed.
    if (pos_ + count > s_.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char ch = s_[pos_ + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    pos_ += count;
    out = v;
    return true;
  }
  // A dot and one to nine digits; nothing is taken when no digit follows the dot.
  bool Fraction(std::int32_t& nanos) {
    // Without a digit after the dot this still succeeds and leaves `nanos` alone; a dot left
    // standing then fails the caller's next step.
    if (pos_ + 1 >= s_.size() || s_[pos_] != '.' || s_[pos_ + 1] < '0' || s_[pos_ + 1] > '9') return true;
    ++pos_;
    int digits = 0;
    std::int32_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (digits == 9) return false;
      v = v * 10 + (s_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    // Scales the digits to nanoseconds: "5" is one digit, so 5 is multiplied by ten eight times to
    // 500000000. Nine digits at most keep the value within 32 bits.
    for (int i = digits; i < 9; ++i) v *= 10;
    nanos = v;
    return true;
  }
  // "+hh:mm" (colon) or "+hhmm".
  bool Offset(bool colon, std::int32_t& seconds) {
    if (!Peek('+') && !Peek('-')) return false;
    const int sign = s_[pos_++] == '-' ? -1 : 1;
    int h, m;
    // The short circuit keeps h and m from being read before Digits has set them. "-0730" gives
    // -(7 * 3600 + 30 * 60) = -27000.
    if (!Digits(2, h) || (colon && !Take(':')) || !Digits(2, m) || h > 24 || m > 59) return false;
    seconds = sign * (h * 3600 + m * 60);
    return true;
  }
  // A zone abbreviation such as "CEST", "UTC" or "+03".
  bool ZoneName() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ' ') {
      const char ch = s_[pos_];
      const bool ok =
          (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-';
      if (!ok) return false;
      ++pos_;
    }
    return pos_ - start >= 3;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Fields {
  // The defaults stand for whatever a short form leaves out: a date alone becomes midnight at
  // offset 0.
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0, offset = 0;
};

bool ReadDate(Reader& r, Fields& f) {
  return r.Digits(4, f.year) && r.Take('-') && r.Digits(2, f.month) && r.Take('-') && r.Digits(2, f.day);
}

bool ReadClock(Reader& r, Fields& f, bool secondsRequired) {
  if (!r.Digits(2, f.hour) || !r.Take(':') || !r.Digits(2, f.minute)) return false;
  if (!r.Peek(':')) return !secondsRequired;
  return r.Take(':') && r.Digits(2, f.second) && r.Fraction(f.nanos);
}

Result<Time> Build(const Fields& f, std::string_view text) {
  // The month is tested before DaysIn uses it. The Reader accepts any two digits, so 2023-02-29
  // gets this far and fails here, as DaysIn gives 28.
  if (f.month < 1 || f.month > 12 || f.day < 1 || static_cast<unsigned>(f.day) > DaysIn(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || f.second > 59)
    return Fail("cannot read \"{}\" as a time: value out of range", text);
  return Time::FromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day), f.hour, f.minute,
                         f.second, f.nanos, f.offset);
}

// "2006-01-02 15:04:05.999999999 -0700 MST"
bool ReadLongForm(std::string_view s, Fields& f) {
  Reader r(s);
  return ReadDate(r, f) && r.Take(' ') && ReadClock(r, f, /*secondsRequired=*/true) && r.Take(' ') &&
         r.Offset(/*colon=*/false, f.offset) && r.Take(' ') && r.ZoneName() && r.AtEnd();
}

std::string_view TrimSpaces(std::string_view s) {
  // Cutting the text at "m=" leaves a space at the end, which would make the long form fail its
  // AtEnd test.
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The written form and its relatives: date, optionally " " or "T" and a clock, optionally an offset.
bool ReadShortForms(std::string_view s, Fields& f) {
  Reader r(s);
  if (!ReadDate(r, f)) return false;
  if (r.AtEnd()) return true;
  if (!r.Take(' ') && !r.Take('T')) return false;
  if (!r.Digits(2, f.hour) || !r.Take(':') || !r.Digits(2, f.minute)) return false;
  if (r.AtEnd()) return true;
  if (!r.Take(':') || !r.Digits(2, f.second) || !r.Fraction(f.nanos)) return false;
  if (r.AtEnd()) return true;
  return r.Offset(/*colon=*/true, f.offset) && r.AtEnd();
}

}  // namespace

Result<Time> ParseDbTime(std::string_view text) {
  std::string_view longForm = text;
  if (const auto m = text.find("m="); m != std::string_view::npos && m > 0) longForm = text.substr(0, m);
  // Once the text has the shape of the long form the answer is final: a value out of range is an
  // error, and the short forms are not tried.
  if (Fields f; ReadLongForm(TrimSpaces(longForm), f)) return Build(f, text);

  std::string_view s = text;
  // The short forms start again from the whole text, untrimmed. Without the "Z" no offset is left
  // to read, so the default of 0 gives UTC.
  if (s.ends_with('Z')) s.remove_suffix(1);
  if (Fields f; ReadShortForms(s, f)) return Build(f, text);
  return Fail("cannot read \"{}\" as a time", text);
}

}  // namespace nolvo::persistence
