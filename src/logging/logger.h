// The structured logger every component receives. A Logger is a cheap value: the shared set of destinations
// ("cores") and the fields accumulated for one component. Derived loggers (With) share the destinations, so a
// destination added later (AddCore, for the service manager's log) reaches every logger of the process.
// Any thread may log at any time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace nolvo::logging {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The name written into the log: "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// Raw bytes that are written as a JSON string (for example a stack trace).
struct Bytes {
  std::string data;
};

struct Field {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, nolvo::Error, Bytes>;
  std::string key;
  Value value;
};

// Typed field constructors: F("file", path), F("error", err), F("count", n).
inline Field F(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline Field F(std::string key, const char* v) { return {std::move(key), std::string(v)}; }
inline Field F(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
inline Field F(std::string key, const nolvo::Error& v) { return {std::move(key), v}; }
inline Field F(std::string key, bool v) { return {std::move(key), v}; }
inline Field F(std::string key, double v) { return {std::move(key), v}; }
inline Field F(std::string key, Bytes v) { return {std::move(key), std::move(v)}; }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Field F(std::string key, T v) {
  if constexpr (std::is_signed_v<T>) return {std::move(key), static_cast<std::int64_t>(v)};
  else return {std::move(key), static_cast<std::uint64_t>(v)};
}
// Anything with a String() member (identifiers) is logged in that form.
template <typename T>
  requires requires(const T& t) { { t.String() } -> std::convertible_to<std::string>; }
Field F(std::string key, const T& v) {
  return {std::move(key), std::string(v.String())};
}

struct Entry {
  Level level;
  nolvo::Time time;
  std::string_view message;
};

// A destination of log entries.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // `loggerFields` are the accumulated ones, `entryFields` those of the call, each in order.
  virtual void Write(const Entry& entry, std::span<const Field> loggerFields, std::span<const Field> entryFields) = 0;
  virtual void Sync() {}
};

// Appends the members `"key":value` of the fields, each preceded by a comma.
void AppendJsonFields(std::string& out, std::span<const Field> fields);

class Logger {
 public:
  // A logger without destinations: drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Core> core);

  Logger With(std::initializer_list<Field> fields) const;
  Logger With(std::vector<Field> fields) const;

  void Debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::Debug, message, fields);
  }
  void Info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::Info, message, fields);
  }
  void Warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::Warn, message, fields);
  }
  void Error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::Error, message, fields);
  }
  void Log(Level level, std::string_view message, std::span<const Field> fields) const;
  // Whether an entry of `level` reaches any destination now; lets a caller skip building fields of a line
  // that would be dropped.
  bool Enabled(Level level) const;
  void Log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    Log(level, message, std::span<const Field>(fields.begin(), fields.size()));
  }

  // Adds a destination for this logger and every logger derived from the same root, before or after.
  void AddCore(std::shared_ptr<Core> core) const;
  void Sync() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::shared_ptr<const std::vector<std::shared_ptr<Core>>> cores;
  };
  std::shared_ptr<const std::vector<std::shared_ptr<Core>>> Cores() const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// Parses a level name as NewLogger accepts it ("debug", "info", "warning", "error", any case).
Result<Level> ParseLevel(std::string_view text);

// The process's logger: JSON lines with "pid" into a size-rotating file at `path`.
Result<Logger> NewLogger(std::string_view level, const std::string& path);

}  // namespace nolvo::logging
