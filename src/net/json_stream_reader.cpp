/*
 * Checks JSON text that arrives in pieces and reports its values as events, without building a
 * tree or needing the whole text at once. Feed moves a state machine forward byte by byte, handing
 * strings to stringBytes, numbers to numberByte and everything between tokens to structural, while
 * inObject_ remembers which containers are open. What is half read stays in the members, so a
 * piece may end inside an escape, a number or a multi-byte character. Events go out before the
 * rest of the text is known to be valid, so a result counts only once Finish has returned true. An
 * event handler that returns false stops the reading like a syntax error.
 */
#include "net/json_stream_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace nolvo::net {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number's text is kept up to this length for the exact overflow check; a longer one (which no service
// sends) is judged by its decimal magnitude alone.
constexpr std::size_t kKeptNumberText = 4096;
// Exponents beyond this are all the same to the overflow check; it keeps the sums far from the int64 range.
constexpr std::int64_t kExponentCeiling = 1'000'000'000'000;

// The bytes that stand for themselves in a string: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes below 0x20 and from 0x80 up stay false, so stringBytes stops at them to refuse the first
  // kind and check the second as UTF-8.
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

}  // namespace

// Returns false so that callers can fail and return in one statement. The state holds until Reset,
// so later bytes are refused too.
bool JsonStreamReader::fail() {
  state_ = State::Failed;
  return false;
}

void JsonStreamReader::Reset() {
  // Start rather than Value, so that the next text may again open with a byte order mark.
  state_ = State::Start;
  inObject_.clear();
  text_.clear();
}

// True means only that nothing was wrong so far; whether the text is complete is for Finish to
// say. Once the state is Ended, the remaining bytes are ignored.
bool JsonStreamReader::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::Failed:
        return false;
      case State::Ended:
        return true;
      case State::String:
      case State::Escape:
      case State::Unicode:
      case State::LowSurrogate1:
      case State::LowSurrogate2:
      case State::Utf8:
        // stringBytes returns how many bytes it took, which may be fewer than offered when the
        // string closes, and signals an error through state_ alone.
        i += stringBytes(p + i, n - i);
        break;
      case State::Number: {
        bool consumed = false;
        if (!numberByte(p[i], consumed)) return false;
        if (consumed) ++i;  // otherwise the byte after the number is read again in the state it left
        break;
      }
      case State::Literal:
        // The first letter was matched in beginValue. A letter too many, as in "truex", is not
        // noticed here: the value is reported and the "x" is then refused by the state that
        // follows.
        if (p[i] != literal_[literalRead_]) return fail();
        ++i;
        if (++literalRead_ == literal_.size()) {
          bool reported = false;
          if (literal_ == "null") {
            reported = events_.Null();
          } else {
            reported = events_.Boolean(literal_ == "true");
          }
          if (!reported || !valueDone()) return fail();
        }
        break;
      case State::Start:
        if (static_cast<unsigned char>(p[i]) == 0xEF) {
          state_ = State::Bom1;
          ++i;
        } else {
          // The byte is not consumed, so the next round reads it as the beginning of the value.
          state_ = State::Value;
        }
        break;
      case State::Bom1:
      case State::Bom2: {
        const auto expected = static_cast<unsigned char>(state_ == State::Bom1 ? 0xBB : 0xBF);
        if (static_cast<unsigned char>(p[i]) != expected) return fail();
        state_ = state_ == State::Bom1 ? State::Bom2 : State::Value;
        ++i;
        break;
      }
      default:
        if (!structural(p[i])) return fail();
        ++i;
        break;
    }
  }
  // A string error on the very last byte ends the loop before the Failed case can be seen, so the
  // state is checked once more.
  return state_ != State::Failed;
}

bool JsonStreamReader::Finish() {
  // A number has no closing character: in the text "12" only the end of the input completes it,
  // and its event is sent from here. In "[12" the number ends too, but the state becomes
  // AfterValue and the next check refuses it.
  if (state_ == State::Number && !numberEnded()) return fail();
  if (state_ != State::Done && state_ != State::Ended) return fail();
  return true;
}

bool JsonStreamReader::structural(char c) {
  if (IsSpace(c)) return true;
  // nlohmann's reader takes a NUL byte where a token may begin for the end of its input.
  if (c == '\0') {
    if (state_ != State::Done) return false;
    state_ = State::Ended;
    return true;
  }
  switch (state_) {
    case State::Value:
      return beginValue(c);
    case State::ArrayFirst:
      if (c == ']') {
        // The container is popped before valueDone, which looks at inObject_ to decide whether an
        // enclosing container goes on or the whole text is done.
        inObject_.pop_back();
        return events_.EndArray() && valueDone();
      }
      return beginValue(c);
    case State::ObjectFirst:
      if (c == '}') {
        inObject_.pop_back();
        return events_.EndObject() && valueDone();
      }
      [[fallthrough]];
    case State::KeyExpected:
      // An empty object is accepted only in ObjectFirst; after a comma the state is KeyExpected,
      // so "}" fails here and a trailing comma is refused.
      if (c != '"') return false;
      stringIsKey_ = true;
      keepString_ = true;
      text_.clear();
      state_ = State::String;
      return true;
    case State::Colon:
      if (c != ':') return false;
      state_ = State::Value;
      return true;
    case State::AfterValue:
      if (c == ',') {
        // The state is Value and not ArrayFirst, so "[1,]" is refused: beginValue does not accept
        // "]". AfterValue is entered only with a container open, so back() has an element.
        state_ = inObject_.back() ? State::KeyExpected : State::Value;
        return true;
      }
      if (c == (inObject_.back() ? '}' : ']')) {
        const bool object = inObject_.back();
        inObject_.pop_back();
        return (object ? events_.EndObject() : events_.EndArray()) && valueDone();
      }
      return false;
    default:  // Done: nothing but white space may follow the value
      return false;
  }
}

bool JsonStreamReader::beginValue(char c) {
  switch (c) {
    case '{':
      inObject_.push_back(true);
      state_ = State::ObjectFirst;
      return events_.StartObject();
    case '[':
      inObject_.push_back(false);
      state_ = State::ArrayFirst;
      return events_.StartArray();
    case '"':
      stringIsKey_ = false;
      // The handler is asked before the text is read, so an unwanted string is checked but not
      // stored. String is still called at its end, with empty text. Keys are kept without asking.
      keepString_ = events_.WantsString();
      text_.clear();
      state_ = State::String;
      return true;
    case 't':
    case 'f':
    case 'n':
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literalRead_ = 1;
      state_ = State::Literal;
      return true;
    default:
      if (c != '-' && !IsDigit(c)) return false;
      state_ = State::Number;
      numberText_.clear();
      integerDigits_ = fractionZeros_ = exponent_ = 0;
      integerNonZero_ = fractionNonZero_ = exponentNegative_ = false;
      numberIsInteger_ = true;
      // Minus stands for "the first digit is still to come", with or without a sign; a leading
      // digit is therefore passed on to numberByte below.
      numberPart_ = NumberPart::Minus;
      if (c == '-') {
        numberText_.push_back(c);
        return true;
      }
      bool consumed = false;
      return numberByte(c, consumed);
  }
}

bool JsonStreamReader::valueDone() {
  state_ = inObject_.empty() ? State::Done : State::AfterValue;
  return true;
}

// Takes bytes until the string closes, an error occurs or the piece is used up, and returns the
// number taken. It returns right after the closing quote because the next byte belongs to another
// state.
std::size_t JsonStreamReader::stringBytes(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    const auto u = static_cast<unsigned char>(c);
    switch (state_) {
      case State::String: {
        // The common case first: a run of plain characters is taken at once.
        std::size_t end = i;
        while (end < n && kPlain[static_cast<unsigned char>(p[end])]) ++end;
        if (keepString_) text_.append(p + i, end - i);
        i = end;
        if (i == n) return i;
        const auto b = static_cast<unsigned char>(p[i]);
        ++i;
        if (b == '"') {
          if (!stringEnded()) fail();
          return i;
        }
        if (b == '\\') {
          state_ = State::Escape;
        } else if (b < 0x20) {
          fail();
          return i;
        } else {
          // The first byte of a multi-byte sequence, checked as strictly as nlohmann's reader does.
          if (b >= 0xC2 && b <= 0xDF) {
            // The range limits the second byte of the sequence. 0xE0 and 0xF0 have a raised lower
            // bound against overlong forms, 0xED a lowered upper bound against encoded surrogates,
            // and 0xF4 one that stops at U+10FFFF.
            utf8Left_ = 1, utf8Low_ = 0x80, utf8High_ = 0xBF;
          } else if (b == 0xE0) {
            utf8Left_ = 2, utf8Low_ = 0xA0, utf8High_ = 0xBF;
          } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            utf8Left_ = 2, utf8Low_ = 0x80, utf8High_ = 0xBF;
          } else if (b == 0xED) {
            utf8Left_ = 2, utf8Low_ = 0x80, utf8High_ = 0x9F;
          } else if (b == 0xF0) {
            utf8Left_ = 3, utf8Low_ = 0x90, utf8High_ = 0xBF;
          } else if (b >= 0xF1 && b <= 0xF3) {
            utf8Left_ = 3, utf8Low_ = 0x80, utf8High_ = 0xBF;
          } else if (b == 0xF4) {
            utf8Left_ = 3, utf8Low_ = 0x80, utf8High_ = 0x8F;
          } else {
            fail();
            return i;
          }
          if (keepString_) text_.push_back(static_cast<char>(b));
          state_ = State::Utf8;
        }
        break;
      }
      case State::Utf8:
        ++i;
        if (u < utf8Low_ || u > utf8High_) {
          fail();
          return i;
        }
        if (keepString_) text_.push_back(c);
        // Only the second byte has a special range; later ones may be any continuation byte.
        utf8Low_ = 0x80, utf8High_ = 0xBF;
        if (--utf8Left_ == 0) state_ = State::String;
        break;
      case State::Escape: {
        ++i;
        char plain = 0;
        switch (c) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u':
            state_ = State::Unicode;
            unicode_ = 0;
            hexDigits_ = 0;
            // Goes straight to the next byte, past the lines below that would store a character
            // and return to String.
            continue;
          default:
            fail();
            return i;
        }
        if (keepString_) text_.push_back(plain);
        state_ = State::String;
        break;
      }
      case State::Unicode: {
        ++i;
        const int digit = HexValue(c);
        if (digit < 0) {
          fail();
          return i;
        }
        unicode_ = unicode_ * 16 + static_cast<std::uint32_t>(digit);
        if (++hexDigits_ < 4) break;
        const bool low = unicode_ >= 0xDC00 && unicode_ <= 0xDFFF;
        if (highSurrogate_ != 0) {
          if (!low) {
            fail();
            return i;
          }
          appendCodePoint(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unicode_ - 0xDC00));
          highSurrogate_ = 0;
          state_ = State::String;
        } else if (unicode_ >= 0xD800 && unicode_ <= 0xDBFF) {
          highSurrogate_ = unicode_;
          state_ = State::LowSurrogate1;
        } else if (low) {
          fail();
          return i;
        } else {
          appendCodePoint(unicode_);
          state_ = State::String;
        }
        break;
      }
      case State::LowSurrogate1:
      case State::LowSurrogate2:
        ++i;
        if (c != (state_ == State::LowSurrogate1 ? '\\' : 'u')) {
          fail();
          return i;
        }
        if (state_ == State::LowSurrogate1) {
          state_ = State::LowSurrogate2;
        } else {
          state_ = State::Unicode;
          unicode_ = 0;
          hexDigits_ = 0;
        }
        break;
      default:
        return i;
    }
  }
  return i;
}

void JsonStreamReader::appendCodePoint(std::uint32_t cp) {
  if (!keepString_) return;
  if (cp < 0x80) {
    text_.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    text_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    text_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    text_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    text_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    text_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    text_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    text_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    text_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    text_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The state is set before Key is reported, while a value's next state depends on the containers
// around it and comes from valueDone.
bool JsonStreamReader::stringEnded() {
  if (stringIsKey_) {
    state_ = State::Colon;
    return events_.Key(text_);
  }
  if (!events_.String(text_)) return false;
  return valueDone();
}

// Leaves `consumed` false when `c` is the first byte after the number; the number is then reported
// and Feed reads `c` again in the new state.
bool JsonStreamReader::numberByte(char c, bool& consumed) {
  consumed = true;
  const bool digit = IsDigit(c);
  switch (numberPart_) {
    case NumberPart::Minus:
      if (!digit) return fail();
      numberPart_ = c == '0' ? NumberPart::Zero : NumberPart::Integer;
      if (c != '0') {
        integerNonZero_ = true;
        integerDigits_ = 1;
      }
      break;
    case NumberPart::Zero:
    case NumberPart::Integer:
      // A digit after a leading zero is not consumed: "01" gives the number 0, and the "1" is then
      // refused as a byte that cannot follow a value.
      if (digit && numberPart_ == NumberPart::Integer) {
        ++integerDigits_;
      } else if (c == '.') {
        numberPart_ = NumberPart::FractionFirst;
        numberIsInteger_ = false;
      } else if (c == 'e' || c == 'E') {
        numberPart_ = NumberPart::ExponentSign;
        numberIsInteger_ = false;
      } else {
        consumed = false;
      }
      break;
    case NumberPart::FractionFirst:
    case NumberPart::Fraction:
      if (digit) {
        numberPart_ = NumberPart::Fraction;
        if (c != '0') fractionNonZero_ = true;
        // Counts only zeros before the first significant digit: "0.0012" gives 2.
        if (!integerNonZero_ && !fractionNonZero_) ++fractionZeros_;
      } else if (numberPart_ == NumberPart::FractionFirst) {
        return fail();
      } else if (c == 'e' || c == 'E') {
        numberPart_ = NumberPart::ExponentSign;
      } else {
        consumed = false;
      }
      break;
    case NumberPart::ExponentSign:
      if (c == '+' || c == '-') {
        exponentNegative_ = c == '-';
        numberPart_ = NumberPart::ExponentFirst;
        break;
      }
      [[fallthrough]];
    case NumberPart::ExponentFirst:
    case NumberPart::Exponent:
      if (digit) {
        numberPart_ = NumberPart::Exponent;
        // The cap is applied at every digit, so the product cannot overflow however long the
        // exponent is.
        exponent_ = std::min(exponent_ * 10 + (c - '0'), kExponentCeiling);
      } else if (numberPart_ != NumberPart::Exponent) {
        return fail();
      } else {
        consumed = false;
      }
      break;
  }
  if (consumed) {
    // One byte beyond the limit may be stored; that extra length is how numberEnded knows the text
    // is incomplete.
    if (numberText_.size() <= kKeptNumberText) numberText_.push_back(c);
    return true;
  }
  return numberEnded();
}

// nlohmann's reader takes an integer that fits 64 bits as it is, and any other number as a double, refusing one
// that does not fit (an underflow to zero is fine).
bool JsonStreamReader::numberEnded() {
  switch (numberPart_) {
    case NumberPart::Zero:
    case NumberPart::Integer:
    case NumberPart::Fraction:
    case NumberPart::Exponent:
      break;
    // Reached through Finish when the input stops after "-", "1." or "1e".
    default:
      return fail();
  }
  bool overflows = false;
  // A number without a nonzero digit is zero whatever its exponent, so "0e999" cannot overflow.
  if (integerNonZero_ || fractionNonZero_) {
    // The power of ten of the first significant digit.
    const std::int64_t exponent = exponentNegative_ ? -exponent_ : exponent_;
    // "1234" gives 3, and "0.05e3" gives 3 - 1 - 1 = 1, as 50 is 5e1.
    const std::int64_t magnitude = integerNonZero_ ? integerDigits_ - 1 + exponent : exponent - fractionZeros_ - 1;
    if (numberText_.size() <= kKeptNumberText) {
      // An integer of up to 18 digits always fits 64 bits, so the conversion is skipped.
      if (!numberIsInteger_ || integerDigits_ > 18) {
        double value = 0;
        const auto [end, error] = std::from_chars(numberText_.data(), numberText_.data() + numberText_.size(), value);
        // from_chars reports the same error for too large and too small; the magnitude tells them
        // apart, so "1e-400" passes and "1e400" fails.
        overflows = error == std::errc::result_out_of_range && magnitude > 0;
      }
    } else {
      // The largest double is about 1.8e308, so a first digit at 10^309 or above cannot fit.
      overflows = magnitude > 308;
    }
  }
  if (overflows) return fail();
  if (!events_.Number()) return fail();
  return valueDone();
}

}  // namespace nolvo::net
