// The host log: structured entries written as one JSON object per line on
// standard error, which the host reads into its own log.
//
// Each line holds "@level", "@message", "@timestamp" and one member per
// key/value pair, members in byte order of their names. Entries below Debug
// are dropped. A line is written with one write call under a lock, so lines
// from concurrent threads never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/log/value.h"

namespace sdk::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

std::string_view LevelName(Level level) noexcept;

class Logger {
 public:
  Logger() = default;

  // A logger that adds the given key/value items to every entry, after the
  // items this logger already adds.
  [[nodiscard]] Logger With(std::initializer_list<Value> items) const;
  [[nodiscard]] Logger With(std::span<const Value> items) const;

  void Trace(std::string_view msg, std::initializer_list<Value> items = {}) const {
    Log(Level::kTrace, msg, items);
  }
  void Debug(std::string_view msg, std::initializer_list<Value> items = {}) const {
    Log(Level::kDebug, msg, items);
  }
  void Info(std::string_view msg, std::initializer_list<Value> items = {}) const {
    Log(Level::kInfo, msg, items);
  }
  void Warn(std::string_view msg, std::initializer_list<Value> items = {}) const {
    Log(Level::kWarn, msg, items);
  }
  void Error(std::string_view msg, std::initializer_list<Value> items = {}) const {
    Log(Level::kError, msg, items);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Value> items) const {
    Log(level, msg, std::span<const Value>(items.begin(), items.size()));
  }
  void Log(Level level, std::string_view msg, std::span<const Value> items) const;

  const std::vector<Value>& attributes() const;

 private:
  std::shared_ptr<const std::vector<Value>> attrs_;
};

// The process-wide logger without per-call attributes.
const Logger& Default();

// Formats one entry as a complete line, line feed included.
std::string FormatLine(Level level, std::string_view msg, std::span<const Value> attrs,
                       std::span<const Value> items,
                       std::chrono::system_clock::time_point when);

// Where lines go. The default writes to file descriptor 2. Tests install a
// sink to capture lines; pass nullptr to restore the default.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

}  // namespace sdk::log
