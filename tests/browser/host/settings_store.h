// The app's settings as the host keeps them for one organisation, with the
// host's rules for its settings API:
//   POST replaces enabled, pinned and jsonData with what it is given (a
//   member left out becomes false / null) and merges secureJsonData key by
//   key (a key left out keeps its secret, "" removes it);
//   GET reports secureJsonFields (key -> true for each stored secret) and
//   never the secrets themselves.
// lastUpdated moves on with every accepted POST. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace browser_host {

// What a plugin call carries of the settings.
struct SettingsSnapshot {
  std::string jsonData;  // serialised object; empty when nothing is stored
  std::map<std::string, std::string> secrets;
  int64_t lastUpdatedMS = 0;
};

class SettingsStore {
 public:
  // `manifest`: plugin.json, for the members GET adds from it (name, info,
  // includes, ...).
  explicit SettingsStore(boost::json::object manifest);

  // The GET answer.
  boost::json::object Get() const;
  // Applies a POST body; an error text when the body is refused (HTTP 400).
  std::optional<std::string> Post(std::string_view body);

  SettingsSnapshot Snapshot() const;

 private:
  boost::json::object manifest_;
  mutable std::mutex mu_;
  bool stored_ = false;                            // a settings row exists
  bool enabled_ = false;                           // guarded by mu_
  bool pinned_ = false;                            // guarded by mu_
  boost::json::value jsonData_;                    // null or object; guarded by mu_
  std::map<std::string, std::string> secrets_;     // guarded by mu_
  int64_t lastUpdatedMS_ = 0;                      // guarded by mu_
};

}  // namespace browser_host
