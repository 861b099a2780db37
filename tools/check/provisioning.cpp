#include "tools/check/provisioning.h"

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdlib>
#include <regex>

namespace check {
namespace {

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A failure while walking the file: `path` says where ("jsonData.x").
struct WalkError {
  std::string path;
  std::string what;
};

// Plain (unquoted) scalars carry the type YAML's core schema gives them;
// quoted ones are always text. Only text is expanded, as the host does.
Result<boost::json::value> ScalarToJson(const YAML::Node& node, const LookupEnv& env) {
  const std::string& s = node.Scalar();
  if (node.Tag() == "?") {
    static const std::regex kNull("null|Null|NULL|~|");
    static const std::regex kTrue("true|True|TRUE"), kFalse("false|False|FALSE");
    static const std::regex kInt("[-+]?[0-9]+");
    static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    if (std::regex_match(s, kNull)) return boost::json::value(nullptr);
    if (std::regex_match(s, kTrue)) return boost::json::value(true);
    if (std::regex_match(s, kFalse)) return boost::json::value(false);
    if (std::regex_match(s, kInt)) {
      int64_t i = 0;
      const char* b = s.data() + (s[0] == '+');
      auto [end, ec] = std::from_chars(b, s.data() + s.size(), i);
      if (ec == std::errc() && end == s.data() + s.size()) return boost::json::value(i);
    }
    if (std::regex_match(s, kFloat)) return boost::json::value(std::strtod(s.c_str(), nullptr));
  }
  auto text = ExpandEnv(s, env);
  if (!text.ok()) return text.error();
  return boost::json::value(boost::json::string(*text));
}

bool ToJson(const YAML::Node& node, const LookupEnv& env, const std::string& path,
            boost::json::value& out, WalkError& err) {
  if (node.IsMap()) {
    boost::json::object o;
    for (const auto& kv : node) {
      const std::string key = kv.first.Scalar();
      boost::json::value v;
      if (!ToJson(kv.second, env, path + "." + key, v, err)) return false;
      o[key] = std::move(v);
    }
    out = std::move(o);
  } else if (node.IsSequence()) {
    boost::json::array a;
    for (size_t i = 0; i < node.size(); ++i) {
      boost::json::value v;
      if (!ToJson(node[i], env, path + "[" + std::to_string(i) + "]", v, err)) return false;
      a.push_back(std::move(v));
    }
    out = std::move(a);
  } else if (node.IsScalar()) {
    auto v = ScalarToJson(node, env);
    if (!v.ok()) {
      err = {path, v.error().message()};
      return false;
    }
    out = std::move(*v);
  } else {
    out = nullptr;
  }
  return true;
}

// The text of a scalar member, expanded; nullopt when absent or null.
Result<std::optional<std::string>> Text(const YAML::Node& entry, const char* key,
                                        const LookupEnv& env, const std::string& where) {
  YAML::Node n = entry[key];
  if (!n || n.IsNull()) return std::optional<std::string>();
  if (!n.IsScalar()) return Error::New(where + "." + key + ": not a single value");
  auto v = ExpandEnv(n.Scalar(), env);
  if (!v.ok()) return Error::New(where + "." + key + ": " + v.error().message());
  return std::optional<std::string>(*v);
}

Result<AppSettings> ReadEntry(const YAML::Node& entry, const std::string& where,
                              const LookupEnv& env) {
  AppSettings app;
  app.where = where;
  if (!entry.IsMap()) return Error::New(where + ": not a mapping of type, org_id, jsonData, ...");

  auto type = Text(entry, "type", env, where);
  if (!type.ok()) return type.error();
  if (!*type || (*type)->empty()) return Error::New(where + ": no \"type\" (the plugin id)");
  app.type = **type;

  auto org = Text(entry, "org_id", env, where);
  if (!org.ok()) return org.error();
  if (*org) {
    const std::string& s = **org;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), app.orgId);
    if (ec != std::errc() || end != s.data() + s.size() || app.orgId < 1) {
      return Error::New(where + ".org_id: \"" + s + "\" is not an organisation id");
    }
  }
  auto orgName = Text(entry, "org_name", env, where);
  if (!orgName.ok()) return orgName.error();
  if (*orgName) app.orgName = **orgName;
  auto disabled = Text(entry, "disabled", env, where);
  if (!disabled.ok()) return disabled.error();
  if (*disabled) {
    if (**disabled == "true") {
      app.disabled = true;
    } else if (**disabled != "false") {
      return Error::New(where + ".disabled: \"" + **disabled + "\" is neither true nor false");
    }
  }

  if (YAML::Node jd = entry["jsonData"]; jd && !jd.IsNull()) {
    if (!jd.IsMap()) return Error::New(where + ".jsonData: not a mapping of settings");
    boost::json::value v;
    WalkError err;
    if (!ToJson(jd, env, where + ".jsonData", v, err))
      return Error::New(err.path + ": " + err.what);
    app.jsonData = boost::json::serialize(v);
  }
  if (YAML::Node sd = entry["secureJsonData"]; sd && !sd.IsNull()) {
    if (!sd.IsMap()) return Error::New(where + ".secureJsonData: not a mapping of settings");
    for (const auto& kv : sd) {
      const std::string key = kv.first.Scalar();
      const std::string path = where + ".secureJsonData." + key;
      if (kv.second.IsNull()) {
        app.secureJsonData[key] = "";
        continue;
      }
      // Never the value in a message: it is a secret.
      if (!kv.second.IsScalar()) return Error::New(path + ": not a single value");
      auto v = ExpandEnv(kv.second.Scalar(), env);
      if (!v.ok()) return Error::New(path + ": " + v.error().message());
      app.secureJsonData[key] = *v;
    }
  }
  return app;
}

}  // namespace

LookupEnv ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<std::string> ExpandEnv(std::string_view text, const LookupEnv& env) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    std::string name;
    size_t next = i + 1;
    if (text[next] == '$') {
      out += '$';
      i = next;
      continue;
    }
    if (text[next] == '{') {
      size_t close = text.find('}', next);
      if (close == std::string_view::npos) {
        out += text[i];
        continue;
      }
      name = text.substr(next + 1, close - next - 1);
      next = close + 1;
    } else {
      size_t end = next;
      while (end < text.size() && NameChar(text[end])) ++end;
      name = text.substr(next, end - next);
      next = end;
    }
    if (name.empty()) {
      out += text[i];
      continue;
    }
    auto value = env(name);
    if (!value) return Error::New("environment variable " + name + " is not set");
    out += *value;
    i = next - 1;
  }
  return out;
}

Result<AppSettings> ReadProvisioning(const std::string& file, const std::string& pluginId,
                                     const LookupEnv& env, std::optional<int64_t> orgId) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(file);
  } catch (const YAML::BadFile&) {
    return Error::New(file + ": cannot read the file");
  } catch (const YAML::ParserException& e) {
    return Error::New(file + ": line " + std::to_string(e.mark.line + 1) + ", column " +
                      std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const YAML::Exception& e) {
    return Error::New(file + ": " + e.msg);
  }
  YAML::Node apps = root.IsMap() ? root["apps"] : YAML::Node();
  if (!apps || !apps.IsSequence() || apps.size() == 0) {
    return Error::New(file + ": no \"apps:\" list (app settings are provisioned as apps: entries)");
  }
  std::optional<AppSettings> chosen;
  for (size_t i = 0; i < apps.size(); ++i) {
    auto app = ReadEntry(apps[i], file + ": apps[" + std::to_string(i) + "]", env);
    if (!app.ok()) return app.error();
    if (app->type != pluginId) {
      return Error::New(app->where + ": unknown app type \"" + app->type + "\" (this package is " +
                        pluginId + ")");
    }
    if (!chosen && (!orgId || app->orgId == *orgId)) chosen = std::move(*app);
  }
  if (!chosen) {
    return Error::New(file + ": no apps entry for " + pluginId + " with org_id " +
                      std::to_string(*orgId));
  }
  return std::move(*chosen);
}

Error CheckVantrelSettings(const AppSettings& app) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(app.jsonData, ec);
  const boost::json::object* o = !ec && v.is_object() ? &v.as_object() : nullptr;
  auto plain = [&](const char* key) {
    auto* m = o ? o->if_contains(key) : nullptr;
    return m && m->is_string() && !m->as_string().empty();
  };
  auto secure = [&](const char* key) {
    auto it = app.secureJsonData.find(key);
    return it != app.secureJsonData.end() && !it->second.empty();
  };
  if (!plain("vantrelDomain"))
    return Error::New(app.where + ": missing setting jsonData.vantrelDomain");
  if (plain("vantrelClientId") && secure("vantrelSecret")) return {};
  if (plain("vantrelUsername") && secure("vantrelPassword")) return {};
  return Error::New(
      app.where +
      ": missing settings: jsonData.vantrelClientId with secureJsonData.vantrelSecret, "
      "or jsonData.vantrelUsername with secureJsonData.vantrelPassword");
}

}  // namespace check
