#include "sdk/buildinfo/buildinfo.h"

#include <boost/json.hpp>
#include <mutex>
#include <optional>

#include "sdk/json/escape.h"

// Defined by the program's build (a generated source file); absent in
// programs built without a record.
extern "C" const char sdk_embedded_buildinfo[] __attribute__((weak));

namespace sdk::buildinfo {
namespace {

std::mutex g_mu;
std::optional<std::string> g_override;  // guarded by g_mu

std::string Embedded() {
  std::lock_guard lock(g_mu);
  if (g_override) return *g_override;
  return sdk_embedded_buildinfo ? std::string(sdk_embedded_buildinfo) : std::string();
}

}  // namespace

Result<BuildInfo> Get() {
  const std::string text = Embedded();
  if (text.empty()) return Error::New("build info was not set when this was compiled");
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Error::New(ec.message());
  if (!v.is_object()) return Error::New("build info is not a JSON object");
  BuildInfo info;
  const auto& o = v.as_object();
  if (auto* t = o.if_contains("time"); t && t->is_int64()) info.time = t->as_int64();
  if (auto* p = o.if_contains("pluginID"); p && p->is_string()) info.pluginID = p->as_string();
  if (auto* ver = o.if_contains("version"); ver && ver->is_string()) info.version = ver->as_string();
  return info;
}

std::string ToJson(const BuildInfo& info) {
  std::string out = "{";
  auto sep = [&] {
    if (out.size() > 1) out += ',';
  };
  if (info.time != 0) {
    sep();
    out += "\"time\":" + std::to_string(info.time);
  }
  if (!info.pluginID.empty()) {
    sep();
    out += "\"pluginID\":";
    json::AppendQuoted(out, info.pluginID);
  }
  if (!info.version.empty()) {
    sep();
    out += "\"version\":";
    json::AppendQuoted(out, info.version);
  }
  out += '}';
  return out;
}

void OverrideForTesting(std::string_view json) {
  std::lock_guard lock(g_mu);
  g_override = std::string(json);
}

}  // namespace sdk::buildinfo
