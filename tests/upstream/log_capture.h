// Captures host-log lines for the life of the object and reads them back
// as entries.
#pragma once

#include <boost/json.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/log/logger.h"

namespace upstream_test {

struct Entry {
  std::string level;
  std::string message;
  boost::json::object fields;  // everything else on the line

  // The pair's value as text ("" when absent; numbers in decimal).
  std::string Text(std::string_view key) const;
  bool Has(std::string_view key) const { return fields.contains(key); }
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  std::vector<Entry> entries() const;
  // Entries with this message, in order.
  std::vector<Entry> With(std::string_view message) const;
  // "level message" of every entry, for whole-sequence comparisons.
  std::vector<std::string> Summary() const;
  // True when any captured line holds the text anywhere.
  bool Contains(std::string_view text) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace upstream_test
