// Reading an app's settings from a provisioning file as the host reads it
// from provisioning/plugins/:
//
//   apiVersion: 1
//   apps:
//     - type: holmvik-vantrel-app      # the plugin id
//       org_id: 1                      # default 1
//       jsonData: {vantrelDomain: example.com, vantrelClientId: my-client}
//       secureJsonData: {vantrelSecret: $VANTREL_SECRET}
//
// Text values are expanded as the host does (tools/check/expand.h); YAML
// merge keys (<<: *common) are applied, explicit keys winning. Entries for
// other apps are skipped with a note. Each failure is one line naming the
// file, the entry, the setting and its line; a secure value never appears
// in a message, nor the names and paths written in it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"
#include "tools/check/expand.h"

namespace check {

struct AppSettings {
  std::string where;  // "<file>: apps[<i>]"
  std::string type;
  int64_t orgId = 1;
  std::string orgName;
  bool disabled = false;
  std::string jsonData = "{}";                        // compact JSON text
  std::map<std::string, std::string> secureJsonData;  // decrypted, as calls carry it
};

// Reads the file and returns the apps entry for `pluginId` (the first one,
// or the one for `orgId` when given). Warnings (variables not set) and notes
// (entries of other apps, skipped) are added to `notes`, one line each.
Result<AppSettings> ReadProvisioning(const std::string& file, const std::string& pluginId,
                                     const Sources& sources,
                                     std::optional<int64_t> orgId = std::nullopt,
                                     std::vector<std::string>* notes = nullptr);

// The same for a file's text; `file` only names it in messages.
Result<AppSettings> ReadProvisioningText(std::string_view text, const std::string& file,
                                         const std::string& pluginId, const Sources& sources,
                                         std::optional<int64_t> orgId = std::nullopt,
                                         std::vector<std::string>* notes = nullptr);

// The settings this plugin cannot work without: a domain and one complete
// pair of credentials (client id and secret, or user name and password).
Error CheckVantrelSettings(const AppSettings& app);

// The lines the check shows for the settings: label and text. Secure values
// appear only as "(set)" or "(empty)".
std::vector<std::pair<std::string, std::string>> DescribeSettings(const AppSettings& app);

}  // namespace check
