// A JSON reader that takes a document in pieces as they arrive (from a response body sink) and reports what it
// reads as events, so that an answer of any length is read with memory for one value at a time. It accepts
// exactly the documents that nlohmann::json::parse accepts in its strict mode: RFC 8259 JSON with UTF-8 checked
// in strings, an optional UTF-8 byte order mark, no comments, nothing but white space after the value (a NUL byte
// outside a string ends the document, as it does for nlohmann's reader of text), and no
// number that overflows a double (a number longer than 4 KiB is judged by its power of ten alone, so one of
// exactly the largest magnitude, 1e308 to 1.8e308, is taken whatever its digits).
//
// Threads: one reader is fed by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolvo::net {

// What the reader found, in document order. Returning false stops the reading: the document then counts as
// unreadable (Finish returns false) and no further event comes.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool Null() = 0;
  virtual bool Boolean(bool value) = 0;
  virtual bool Number() = 0;  // its text is checked and then dropped: no caller needs it
  virtual bool String(std::string_view value) = 0;
  virtual bool Key(std::string_view name) = 0;
  virtual bool StartObject() = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;
  // Asked as a string value begins: whether its text is needed. One that is not is checked but not kept, and
  // String reports it empty, so that a large value nobody reads costs no memory.
  virtual bool WantsString() { return true; }
};

class JsonStreamReader {
 public:
  explicit JsonStreamReader(JsonEvents& events) : events_(events) {}

  // Reads the next bytes of the document. False once the document is known to be unreadable (or the events
  // stopped); later bytes are then ignored.
  bool Feed(std::string_view bytes);
  // The document ended: true when it was exactly one well-formed value and the events never stopped.
  bool Finish();
  // Forgets everything read, for a document that starts over.
  void Reset();

 private:
  enum class State : std::uint8_t {
    Start,          // before anything: a byte order mark may come
    Bom1,           // 0xEF read, 0xBB expected
    Bom2,           // 0xBF expected
    Value,          // a value expected
    ArrayFirst,     // after "[": a value or "]"
    ObjectFirst,    // after "{": a key or "}"
    KeyExpected,    // after "," in an object
    Colon,          // after a key
    AfterValue,     // "," or the closing bracket, or the end at the top
    String,         // inside a string (key or value)
    Escape,         // after a backslash
    Unicode,        // reading the four hex digits of \u
    LowSurrogate1,  // a high surrogate was read: "\" expected
    LowSurrogate2,  // "u" expected
    Utf8,           // continuation bytes of a multi-byte sequence expected
    Literal,        // true, false or null under way
    Number,         // a number under way
    Done,           // the top value is complete: only white space may follow
    Ended,          // a NUL byte after the value: whatever follows is not read
    Failed,
  };
  // The parts of a number, as the grammar goes through them.
  enum class NumberPart : std::uint8_t { Minus, Zero, Integer, FractionFirst, Fraction, ExponentSign, ExponentFirst,
                                         Exponent };

  bool fail();
  // Dispatches one byte outside a string or a number; false when the document is broken.
  bool structural(char c);
  bool beginValue(char c);
  bool valueDone();  // a scalar or a container ended: what may follow
  // Consumes the string's bytes from `p` as far as they go; returns how many were used.
  std::size_t stringBytes(const char* p, std::size_t n);
  bool stringEnded();
  bool numberByte(char c, bool& consumed);
  bool numberEnded();
  void appendCodePoint(std::uint32_t cp);

  JsonEvents& events_;
  State state_ = State::Start;
  std::vector<bool> inObject_;  // per open container: an object (true) or an array
  // The string under way.
  bool stringIsKey_ = false;
  bool keepString_ = true;
  std::string text_;
  std::uint32_t unicode_ = 0, highSurrogate_ = 0;
  int hexDigits_ = 0;
  int utf8Left_ = 0;
  unsigned char utf8Low_ = 0x80, utf8High_ = 0xBF;  // the range of the next continuation byte
  // The literal under way: its text and how much of it was read.
  std::string_view literal_;
  std::size_t literalRead_ = 0;
  // The number under way: its text as far as it is kept, and what decides whether it overflows a double.
  NumberPart numberPart_ = NumberPart::Minus;
  std::string numberText_;
  std::int64_t integerDigits_ = 0, fractionZeros_ = 0, exponent_ = 0;
  bool integerNonZero_ = false, fractionNonZero_ = false, exponentNegative_ = false, numberIsInteger_ = true;
};

}  // namespace nolvo::net
