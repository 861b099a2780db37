#include "tools/check/plugin_manifest.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace check {
namespace {

namespace fs = std::filesystem;

std::string Member(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

Result<PluginManifest> ReadPluginManifest(const std::string& folder, const std::string& platform) {
  const fs::path file = fs::path(folder) / "plugin.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New(file.string() + ": cannot read (is " + folder + " a plugin folder?)");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text.str(), ec);
  if (ec) return Error::New(file.string() + ": not valid JSON: " + ec.message());
  if (!v.is_object()) return Error::New(file.string() + ": not a JSON object");
  const auto& o = v.as_object();

  PluginManifest m;
  m.folder = folder;
  m.id = Member(o, "id");
  m.type = Member(o, "type");
  m.name = Member(o, "name");
  m.executable = Member(o, "executable");
  if (auto* info = o.if_contains("info"); info && info->is_object()) {
    m.version = Member(info->as_object(), "version");
  }
  auto* backend = o.if_contains("backend");
  if (m.id.empty()) return Error::New(file.string() + ": no \"id\"");
  if (m.type != "app") {
    return Error::New(file.string() + ": \"type\" is \"" + m.type + "\", expected \"app\"");
  }
  if (!backend || !backend->is_bool() || !backend->as_bool()) {
    return Error::New(file.string() + ": \"backend\" is not true, so the host starts no process");
  }
  if (m.executable.empty()) return Error::New(file.string() + ": no \"executable\"");

  std::error_code fsErr;
  fs::path dir = fs::absolute(folder, fsErr);
  if (fs::is_directory(dir / "dist")) dir /= "dist";
  const fs::path exe = (dir / (m.executable + "_" + platform)).lexically_normal();
  if (!fs::is_regular_file(exe)) {
    // Executables for other platforms: a package made for another machine.
    std::vector<std::string> found;
    const std::string prefix = fs::path(m.executable).filename().string() + "_";
    for (const auto& e : fs::directory_iterator(exe.parent_path(), fsErr)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.starts_with(prefix) && name.size() > prefix.size()) {
        found.push_back(name.substr(prefix.size()));
      }
    }
    std::sort(found.begin(), found.end());
    std::string others;
    for (const auto& f : found) others += (others.empty() ? "" : ", ") + f;
    if (!others.empty()) {
      return Error::New(exe.string() + ": missing: the package has no executable for this machine (" +
                        platform + "), only for " + others);
    }
    return Error::New(exe.string() + ": missing (plugin.json names the executable \"" +
                      m.executable + "\"; the host runs <executable>_" + platform + ")");
  }
  if (::access(exe.c_str(), X_OK) != 0) {
    return Error::New(exe.string() + ": not executable (chmod +x it)");
  }
  m.executablePath = exe.string();
  return m;
}

}  // namespace check
