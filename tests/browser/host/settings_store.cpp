#include "tests/browser/host/settings_store.h"

#include <chrono>

namespace browser_host {

namespace json = boost::json;

namespace {

// What the host sends as lastUpdatedMS while no settings are stored: Go's
// zero time in milliseconds.
constexpr int64_t kNeverStoredMS = -6795364578871;

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SettingsStore::SettingsStore(json::object manifest) : manifest_(std::move(manifest)) {}

json::object SettingsStore::Get() const {
  std::lock_guard lock(mu_);
  const std::string id = json::value_to<std::string>(manifest_.at("id"));
  json::object out;
  out["name"] = manifest_.contains("name") ? manifest_.at("name") : json::value(id);
  out["type"] = "app";
  out["id"] = id;
  out["enabled"] = enabled_;
  out["pinned"] = pinned_;
  out["autoEnabled"] = false;
  out["module"] = "public/plugins/" + id + "/module.js";
  out["baseUrl"] = "public/plugins/" + id;
  out["info"] = manifest_.contains("info") ? manifest_.at("info") : json::object();
  out["includes"] = manifest_.contains("includes") ? manifest_.at("includes") : json::array();
  out["dependencies"] =
      manifest_.contains("dependencies") ? manifest_.at("dependencies") : json::object();
  out["defaultNavUrl"] = "/a/" + id;
  out["jsonData"] = jsonData_;
  json::object fields;
  for (const auto& [k, v] : secrets_) fields[k] = true;
  out["secureJsonFields"] = std::move(fields);
  out["latestVersion"] = "";
  out["hasUpdate"] = false;
  out["state"] = "";
  out["signature"] = "unsigned";
  out["signatureType"] = "";
  out["signatureOrg"] = "";
  return out;
}

std::optional<std::string> SettingsStore::Post(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "body is not a JSON object";
  const json::object& o = v.as_object();
  auto flag = [&](const char* name, bool* out) -> bool {
    const json::value* m = o.if_contains(name);
    if (!m || m->is_null()) {
      *out = false;
      return true;
    }
    if (!m->is_bool()) return false;
    *out = m->as_bool();
    return true;
  };
  bool enabled = false, pinned = false;
  if (!flag("enabled", &enabled) || !flag("pinned", &pinned)) return "enabled/pinned not boolean";
  json::value jsonData;
  if (const json::value* j = o.if_contains("jsonData"); j && !j->is_null()) {
    if (!j->is_object()) return "jsonData is not an object";
    jsonData = *j;
  }
  std::map<std::string, std::string> secure;
  if (const json::value* s = o.if_contains("secureJsonData"); s && !s->is_null()) {
    if (!s->is_object()) return "secureJsonData is not an object";
    for (const auto& [k, val] : s->as_object()) {
      if (!val.is_string()) return "secureJsonData values must be strings";
      secure[std::string(k)] = std::string(val.as_string());
    }
  }

  std::lock_guard lock(mu_);
  stored_ = true;
  enabled_ = enabled;
  pinned_ = pinned;
  jsonData_ = std::move(jsonData);
  for (auto& [k, val] : secure) {
    if (val.empty()) {
      secrets_.erase(k);
    } else {
      secrets_[k] = std::move(val);
    }
  }
  // Strictly increasing, so that two saves within a millisecond still
  // count as a change for the plugin's instance cache.
  lastUpdatedMS_ = std::max(NowMS(), lastUpdatedMS_ + 1);
  return std::nullopt;
}

SettingsSnapshot SettingsStore::Snapshot() const {
  std::lock_guard lock(mu_);
  SettingsSnapshot s;
  if (!stored_) {
    s.lastUpdatedMS = kNeverStoredMS;
    return s;
  }
  s.jsonData = jsonData_.is_null() ? "{}" : json::serialize(jsonData_);
  s.secrets = secrets_;
  s.lastUpdatedMS = lastUpdatedMS_;
  return s;
}

}  // namespace browser_host
