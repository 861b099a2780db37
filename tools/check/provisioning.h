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
// Every value may name environment variables as $NAME or ${NAME}; $$ is a
// literal $. Each failure is one line naming the file, the entry and what is
// wrong; a secret value never appears in it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"

namespace check {

using sdk::Error;
using sdk::Result;

// The value of an environment variable, or nullopt when it is not set.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;
LookupEnv ProcessEnv();

// Replaces $NAME, ${NAME} and $$ in `text`. A variable that is not set is an
// error naming it. A $ not followed by a name, { or $ stays as it is.
Result<std::string> ExpandEnv(std::string_view text, const LookupEnv& env);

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
// or the one for `orgId` when given). Entries for other app types are an
// error: this check knows only the package it was given.
Result<AppSettings> ReadProvisioning(const std::string& file, const std::string& pluginId,
                                     const LookupEnv& env,
                                     std::optional<int64_t> orgId = std::nullopt);

// The settings this plugin cannot work without: a domain and one complete
// pair of credentials (client id and secret, or user name and password).
Error CheckVantrelSettings(const AppSettings& app);

}  // namespace check
