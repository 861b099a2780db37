#include "pkg/plugin/resources/check_report.h"

#include <string_view>

#include "sdk/json/escape.h"

namespace plugin {
namespace {

void Member(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  sdk::json::AppendQuoted(out, name);
  out += ':';
}

void Text(std::string& out, std::string_view name, std::string_view value) {
  Member(out, name);
  sdk::json::AppendQuoted(out, value);
}

void Number(std::string& out, std::string_view name, int64_t value) {
  Member(out, name);
  out += std::to_string(value);
}

}  // namespace

std::string ToJSON(const CheckReport& r) {
  std::string out = "{";
  Member(out, "ok");
  out += r.ok ? "true" : "false";
  Text(out, "step", r.step);
  Text(out, "result", r.result);
  Text(out, "message", r.message);
  if (!r.loginUrl.empty()) Text(out, "loginUrl", r.loginUrl);
  if (!r.graphqlUrl.empty()) Text(out, "graphqlUrl", r.graphqlUrl);
  if (r.status != 0) Number(out, "status", r.status);
  if (r.expiresIn != 0) Number(out, "expiresIn", r.expiresIn);
  Number(out, "durationMs", r.durationMs);
  out += '}';
  return out;
}

}  // namespace plugin
