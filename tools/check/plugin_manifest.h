// What the host reads from a plugin folder before it starts the backend:
// plugin.json's id, type, backend flag, executable and version, and the
// executable's path derived from them.
#pragma once

#include <string>

#include "sdk/core/result.h"

namespace check {

using sdk::Error;
using sdk::Result;

struct PluginManifest {
  std::string folder;  // as given
  std::string id;
  std::string type;
  std::string name;
  std::string version;     // info.version
  std::string executable;  // plugin.json "executable"
  // Absolute path of <executable>_<platform> in the folder, or in its
  // "dist" subfolder when one exists, as the host looks it up.
  std::string executablePath;
};

// Reads <folder>/plugin.json and checks what the host needs to start a
// backend app: id, type "app", backend true, an executable that exists and
// may be run. `platform` is e.g. "linux_amd64".
Result<PluginManifest> ReadPluginManifest(const std::string& folder, const std::string& platform);

}  // namespace check
