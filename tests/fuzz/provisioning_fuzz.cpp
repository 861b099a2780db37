// The check tool's provisioning reader: YAML (anchors, aliases, merge keys),
// the host's variables and its $__env / $__file expanders.
//
// Each input is read twice, with every environment variable and file it
// names giving a value built around a marker (some of them more: a "$", an
// expander, bytes that are not UTF-8), a different marker of the same shape
// each time. The file itself is the same, so whatever it writes (keys,
// another app's type, escapes that spell a marker) may be shown; a value may
// not. So every message (error, warning, note) and every line shown for the
// settings, other than the plain settings' own JSON and the organisation's
// name, must come out the same both times. Inputs that write four letters of
// a marker in a row are skipped. Besides: each message is one line; accepted
// settings are UTF-8 throughout and their JSON reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "sdk/json/utf8.h"
#include "tests/fuzz/check.h"
#include "tools/check/provisioning.h"

namespace {

// Same length and kinds of character, nothing in common.
constexpr std::string_view kMarkers[2] = {"Zq7K9wXv", "Jm4R2pLs"};

check::Sources MarkedSources(std::string_view marker) {
  const std::string m(marker);
  check::Sources s;
  s.env = [m](const std::string& name) -> std::optional<std::string> {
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
  s.readFile = [m](const std::string& path) -> sdk::Result<std::string> {
    if (path.starts_with("/m")) return "\n " + m + " \n";
    if (path.starts_with("/d")) return m + "$Ux";
    if (path.starts_with("/x")) return "\xfe" + m;
    return sdk::Error::New("No such file or directory");
  };
  s.hostname = [] { return std::string("fuzz-host"); };
  return s;
}

// Everything the reader shows for one input, in order.
std::vector<std::string> Shown(std::string_view text, const check::Sources& sources) {
  std::vector<std::string> shown;
  auto app = check::ReadProvisioningText(text, "f.yaml", "holmvik-vantrel-app", sources,
                                         std::nullopt, &shown);
  if (!app.ok()) {
    shown.push_back(app.error().message());
    return shown;
  }
  Check(app->type == "holmvik-vantrel-app");
  Check(sdk::json::IsValidUtf8(app->jsonData) && sdk::json::IsValidUtf8(app->orgName));
  boost::system::error_code ec;
  auto json = boost::json::parse(app->jsonData, ec);
  Check(!ec && json.is_object());
  for (const auto& [k, v] : app->secureJsonData) {
    Check(sdk::json::IsValidUtf8(k) && sdk::json::IsValidUtf8(v));
  }
  if (auto err = check::CheckVantrelSettings(*app)) shown.push_back(err.message());
  check::AppSettings described = *app;
  described.jsonData.clear();
  described.orgName.clear();
  for (const auto& [label, line] : check::DescribeSettings(described)) shown.push_back(line);
  return shown;
}

// A file that spells a marker can make a name out of it that a value makes
// too (one run's "$UxJm4R2pLs" written, the other's from a file).
bool SpellsAMarker(std::string_view text) {
  for (std::string_view marker : kMarkers) {
    for (size_t i = 0; i + 4 <= marker.size(); ++i) {
      if (text.find(marker.substr(i, 4)) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (SpellsAMarker(text)) return 0;
  static const check::Sources sources[2] = {MarkedSources(kMarkers[0]),
                                            MarkedSources(kMarkers[1])};
  const std::vector<std::string> first = Shown(text, sources[0]);
  const std::vector<std::string> second = Shown(text, sources[1]);
  Check(first.size() == second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] != second[i]) {
      std::fprintf(stderr, "shown: %s\n  and: %s\n", first[i].c_str(), second[i].c_str());
    }
    Check(first[i] == second[i]);
    Check(first[i].find('\n') == std::string::npos);
  }
  return 0;
}
