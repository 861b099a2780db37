// The check tool's provisioning reader: YAML (anchors, aliases, merge keys),
// the host's variables and its $__env / $__file expanders.
//
// Every environment variable and file the input names gives a value holding
// a marker (some of them more: a "$", an expander, bytes that are not UTF-8);
// inputs holding any four bytes of the marker themselves are skipped. So the
// marker can only come from a value, and no message (error, warning, note)
// and no line shown for the settings other than the plain settings' own JSON
// and the organisation's name may hold four bytes of it: a message never
// quotes a value, secret or not. Besides: each message is one line; accepted
// settings are UTF-8 throughout and their JSON reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "sdk/json/utf8.h"
#include "tests/fuzz/check.h"
#include "tools/check/provisioning.h"

namespace {

constexpr std::string_view kMarker = "Zq7K9wXv";

bool HoldsMarkerPiece(std::string_view s) {
  for (size_t i = 0; i + 4 <= kMarker.size(); ++i) {
    if (s.find(kMarker.substr(i, 4)) != std::string_view::npos) return true;
  }
  return false;
}

check::Sources MarkedSources() {
  check::Sources s;
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const std::string m(kMarker);
    switch (name.empty() ? '\0' : name[0]) {
      case 'U':
        return std::nullopt;
      case 'D':
        return "$Uq-" + m;  // a "$" inside a value
      case 'F':
        return "$__file{/m}";
      case 'X':
        return m + "\xff";
      case 'E':
        return "";
      default:
        return m;
    }
  };
  s.readFile = [](const std::string& path) -> sdk::Result<std::string> {
    const std::string m(kMarker);
    if (path.starts_with("/m")) return "\n " + m + " \n";
    if (path.starts_with("/d")) return m + "$Ux";
    if (path.starts_with("/x")) return "\xfe" + m;
    return sdk::Error::New("No such file or directory");
  };
  s.hostname = [] { return std::string("fuzz-host"); };
  return s;
}

void CheckLine(std::string_view line) {
  if (HoldsMarkerPiece(line)) {
    std::fprintf(stderr, "shown: %.*s\n", int(line.size()), line.data());
  }
  Check(!HoldsMarkerPiece(line));
  Check(line.find('\n') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (HoldsMarkerPiece(text)) return 0;
  static const check::Sources sources = MarkedSources();
  std::vector<std::string> notes;
  auto app = check::ReadProvisioningText(text, "f.yaml", "holmvik-vantrel-app", sources,
                                         std::nullopt, &notes);
  for (const auto& n : notes) CheckLine(n);
  if (!app.ok()) {
    CheckLine(app.error().message());
    return 0;
  }
  Check(app->type == "holmvik-vantrel-app");
  Check(sdk::json::IsValidUtf8(app->jsonData) && sdk::json::IsValidUtf8(app->orgName));
  boost::system::error_code ec;
  auto json = boost::json::parse(app->jsonData, ec);
  Check(!ec && json.is_object());
  for (const auto& [k, v] : app->secureJsonData) {
    Check(sdk::json::IsValidUtf8(k) && sdk::json::IsValidUtf8(v));
  }
  if (auto err = check::CheckVantrelSettings(*app)) CheckLine(err.message());
  check::AppSettings shown = *app;
  shown.jsonData.clear();
  shown.orgName.clear();
  for (const auto& [label, line] : check::DescribeSettings(shown)) CheckLine(line);
  return 0;
}
