/*
 * Carries an entry from a caller to the cores that accept its level. Loggers derived from one
 * another point to the same Shared, whose mutex guards the list of cores, while each holds its own
 * immutable field vector. Logging takes a snapshot of the list and then works without the lock.
 * NewLogger ties the parts together: parsed level, rotating file, JSON core.
 */
#include "logging/logger.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "logging/json_file_core.h"
#include "logging/rotating_file_writer.h"
#include "util/json_text.h"

namespace nolvo::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "error";
}

namespace {

struct ValueWriter {
  std::string& out;
  void operator()(const std::string& s) const { AppendJsonString(out, s); }
  void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
  void operator()(std::uint64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
  void operator()(double v) const {
    // JSON has no number for infinity or NaN, so these become strings such as "inf".
    if (std::isfinite(v)) fmt::format_to(std::back_inserter(out), "{}", v);
    else AppendJsonString(out, fmt::format("{}", v));
  }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(const nolvo::Error& e) const { AppendJsonString(out, e.Text()); }
  void operator()(const Bytes& b) const { AppendJsonString(out, b.data); }
};

}  // namespace

void AppendJsonFields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    // The leading comma means that the object in `out` must already hold a member.
    out += ',';
    AppendJsonString(out, f.key);
    out += ':';
    std::visit(ValueWriter{out}, f.value);
  }
}

Logger::Logger() : shared_(std::make_shared<Shared>()), fields_(std::make_shared<const std::vector<Field>>()) {
  // The list starts empty but not null, because AddCore and the readers dereference it unchecked.
  shared_->cores = std::make_shared<const std::vector<std::shared_ptr<Core>>>();
}

Logger::Logger(std::shared_ptr<Core> core) : Logger() { AddCore(std::move(core)); }

Logger Logger::With(std::initializer_list<Field> fields) const { return With(std::vector<Field>(fields)); }

// Builds a new vector instead of extending the current one, which other loggers may share and read
// without a lock. The copied shared_ keeps the derived logger on the same destinations.
Logger Logger::With(std::vector<Field> fields) const {
  Logger derived = *this;
  auto merged = std::make_shared<std::vector<Field>>(*fields_);
  merged->insert(merged->end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  derived.fields_ = std::move(merged);
  return derived;
}

// The lock covers just the pointer copy; the returned list stays alive and unchanged even if
// AddCore replaces it meanwhile.
std::shared_ptr<const std::vector<std::shared_ptr<Core>>> Logger::Cores() const {
  std::lock_guard lock(shared_->mu);
  return shared_->cores;
}

void Logger::Log(Level level, std::string_view message, std::span<const Field> fields) const {
  const auto cores = Cores();
  // Reading the clock and the zone costs more than the check; entries below every level are dropped first.
  if (std::none_of(cores->begin(), cores->end(), [level](const auto& core) { return core->Enabled(level); })) return;
  const Entry entry{level, Time::Now(), message};
  for (const auto& core : *cores) {
    // Cores have their own thresholds, so one that accepts Debug may get an entry that another,
    // set to Error, must not.
    if (core->Enabled(level)) core->Write(entry, *fields_, fields);
  }
}

bool Logger::Enabled(Level level) const {
  const auto cores = Cores();
  return std::any_of(cores->begin(), cores->end(), [level](const auto& core) { return core->Enabled(level); });
}

void Logger::AddCore(std::shared_ptr<Core> core) const {
  std::lock_guard lock(shared_->mu);
  // Published lists are never modified: a copy with the new core replaces the old one, so a Log
  // under way finishes on its snapshot.
  auto next = std::make_shared<std::vector<std::shared_ptr<Core>>>(*shared_->cores);
  next->push_back(std::move(core));
  shared_->cores = std::move(next);
}

void Logger::Sync() const {
  for (const auto& core : *Cores()) core->Sync();
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  // Only the long form is accepted here, although LevelName writes "warn".
  if (lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Fail("'{}' is not a valid value for loglevel", lower);
}

Result<Logger> NewLogger(std::string_view level, const std::string& path) {
  auto parsed = ParseLevel(level);
  if (!parsed) return std::unexpected(parsed.error());
  // Constructing the writer does not open the file, so a bad path shows up at the first write, not
  // here.
  auto writer = std::make_shared<RotatingFileWriter>(RotatingFileWriter::Options{.path = path});
  return Logger(std::make_shared<JsonFileCore>(*parsed, std::move(writer)));
}

}  // namespace nolvo::logging
