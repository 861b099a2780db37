#include "tools/check/provisioning.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sdk/json/utf8.h"

namespace check {
namespace {

// Bounds on what a file may make the reader walk: aliases repeat a node
// wherever they stand, and an alias inside its own anchor makes a cycle.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxValues = 20000;

// A key or name as it can be shown on one line: control characters and
// bytes that are not UTF-8 are written as \xNN.
std::string Printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = sdk::json::DecodeUtf8(s, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      static const char kHex[] = "0123456789abcdef";
      for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      i += std::max<size_t>(n, 1);
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto v : list) {
    if (s == v) return true;
  }
  return false;
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view Unsigned(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// YAML's core schema for floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool FloatText(std::string_view s) {
  s = Unsigned(s);
  std::string_view mantissa = s.substr(0, s.find_first_of("eE"));
  if (mantissa.size() < s.size()) {
    std::string_view exponent = Unsigned(s.substr(mantissa.size() + 1));
    if (s[mantissa.size() + 1] != '-' && s[mantissa.size() + 1] != '+' &&
        exponent.size() != s.size() - mantissa.size() - 1) {
      return false;
    }
    if (!Digits(exponent)) return false;
  }
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return Digits(mantissa);
  std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return Digits(fraction);
  return Digits(whole) && (fraction.empty() || Digits(fraction));
}

bool IsMergeKey(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" &&
         (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

struct Member {
  std::string key;
  YAML::Node keyNode;
  YAML::Node value;
};

class Reader {
 public:
  Reader(const std::string& file, const Sources& sources) : file_(file), sources_(sources) {}

  // "<file>: <path>, line <n>: <what>"
  Error Fail(const std::string& path, const YAML::Node& at, const std::string& what) const {
    return Error::New(file_ + ": " + path + Line(at) + ": " + what);
  }
  void Warn(const std::string& path, const YAML::Node& at, const std::string& what) {
    warnings_.push_back(file_ + ": " + path + Line(at) + ": warning: " + what);
  }
  static std::string Line(const YAML::Node& at) {
    const YAML::Mark m = at.Mark();
    return m.is_null() || m.line < 0 ? "" : ", line " + std::to_string(m.line + 1);
  }
  std::vector<std::string> TakeWarnings() { return std::exchange(warnings_, {}); }

  // The members of a mapping with merge keys applied as the host's YAML
  // reader does: keys written in the mapping win, then the merged mappings
  // in the order given. A key written twice is an error, as for the host.
  Result<std::vector<Member>> Members(const YAML::Node& map, const std::string& path,
                                      int depth = 0) {
    if (depth > kMaxDepth) return Fail(path, map, "nested deeper than 256 levels");
    Enter inside(*this, map);
    if (inside.cycle) return Cycle(path, map);
    if ((values_ += map.size()) > kMaxValues) return TooMany(path, map);
    std::map<std::string, YAML::Node> written;
    for (const auto& kv : map) {
      if (IsMergeKey(kv.first)) continue;
      if (!kv.first.IsScalar() && !kv.first.IsNull()) {
        return Fail(path, kv.first, "a key that is not a single value");
      }
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      auto [it, added] = written.emplace(key, kv.first);
      if (!added) {
        return Fail(Join(path, key), kv.first,
                    "the key is written twice (first" + Line(it->second) + ")");
      }
    }
    std::vector<Member> out;
    std::set<std::string> seen;
    for (const auto& [key, node] : written) seen.insert(key);
    bool merged = false;
    for (const auto& kv : map) {
      if (!IsMergeKey(kv.first)) {
        out.push_back({kv.first.IsScalar() ? kv.first.Scalar() : "", kv.first, kv.second});
        continue;
      }
      if (merged) return Fail(Join(path, "<<"), kv.first, "the key is written twice");
      merged = true;
      std::vector<YAML::Node> sources;
      if (kv.second.IsMap()) {
        sources.push_back(kv.second);
      } else if (kv.second.IsSequence()) {
        for (const auto& item : kv.second) sources.push_back(item);
      }
      if (sources.empty() && !kv.second.IsSequence()) sources.push_back(kv.second);
      for (const auto& source : sources) {
        if (!source.IsMap()) {
          return Fail(Join(path, "<<"), kv.first,
                      "a merge key takes a mapping or a list of mappings (such as *common)");
        }
        if (OnPath(source)) return Cycle(Join(path, "<<"), kv.first);
        auto members = Members(source, path, depth + 1);
        if (!members.ok()) return members.error();
        for (auto& m : *members) {
          if (seen.insert(m.key).second) out.push_back(std::move(m));
        }
      }
    }
    return out;
  }

  // A plain setting's text, expanded. Unset variables are named.
  Result<std::string> PlainText(const YAML::Node& node, const std::string& path) {
    Expansion e = Expand(node.Scalar(), sources_);
    if (!e.ok()) {
      // The path as written; one that variables made is not shown, as no
      // value is.
      const std::string written = "$__file{" + *e.unreadableFile + "}";
      return Fail(path, node,
                  node.Scalar().find(written) != std::string::npos
                      ? Printable(written) + " cannot be read: " + e.fileError
                      : "a file named through a variable cannot be read: " + e.fileError);
    }
    if (!e.unset.empty()) Warn(path, node, UnsetWarning(e.unset, node.Scalar()));
    if (!sdk::json::IsValidUtf8(e.value)) {
      return Fail(path, node, "not UTF-8 text (settings reach the plugin as UTF-8)");
    }
    return std::move(e.value);
  }

  // Names the unset variables a plain setting writes. A name the file does
  // not write was put together from another variable's or a file's text (a
  // "$" there starts a name), and is not shown, as no value is.
  static std::string UnsetWarning(const std::vector<std::string>& unset,
                                  const std::string& written) {
    const std::vector<std::string> writes = WrittenVariables(written);
    std::string names;
    size_t shown = 0;
    for (const auto& n : unset) {
      if (std::find(writes.begin(), writes.end(), n) == writes.end()) continue;
      names += (names.empty() ? "" : ", ") + Printable(n);
      ++shown;
    }
    if (shown < unset.size()) {
      const std::string hidden = "named by another variable's or a file's text";
      if (shown == 0) {
        return unset.size() == 1
                   ? "a variable " + hidden + " is not set; it counts as empty"
                   : "variables " + hidden + " are not set; they count as empty";
      }
      return "variables " + names + " and others " + hidden +
             " are not set; they count as empty";
    }
    return shown == 1 ? "variable " + names + " is not set; it counts as empty"
                      : "variables " + names + " are not set; they count as empty";
  }

  // A secure setting's text, expanded. Nothing written in it is shown: not
  // its text, nor the names of the variables or files it refers to (a "$"
  // inside a password reads as a variable).
  Result<std::string> SecureText(const YAML::Node& node, const std::string& path) {
    Expansion e = Expand(node.Scalar(), sources_);
    if (!e.ok()) return Fail(path, node, "a file it names cannot be read: " + e.fileError);
    if (!e.unset.empty()) {
      Warn(path, node,
           "refers to a variable that is not set, which counts as empty (a \"$\" in a secret "
           "is written \"$$\"; the value is not shown)");
    }
    if (!sdk::json::IsValidUtf8(e.value)) {
      return Fail(path, node, "not UTF-8 text (settings reach the plugin as UTF-8)");
    }
    return std::move(e.value);
  }

  Result<boost::json::value> ToJson(const YAML::Node& node, const std::string& path, int depth) {
    if (depth > kMaxDepth) return Fail(path, node, "nested deeper than 256 levels");
    if (++values_ > kMaxValues) return TooMany(path, node);
    if (node.IsMap()) {
      auto members = Members(node, path, depth);
      if (!members.ok()) return members.error();
      boost::json::object o;
      for (const auto& m : *members) {
        const std::string at = Join(path, m.key);
        if (!sdk::json::IsValidUtf8(m.key)) return Fail(at, m.keyNode, "the key is not UTF-8 text");
        auto v = ToJson(m.value, at, depth + 1);
        if (!v.ok()) return v.error();
        o[m.key] = std::move(*v);
      }
      return boost::json::value(std::move(o));
    }
    if (node.IsSequence()) {
      Enter inside(*this, node);
      if (inside.cycle) return Cycle(path, node);
      boost::json::array a;
      for (size_t i = 0; i < node.size(); ++i) {
        auto v = ToJson(node[i], path + "[" + std::to_string(i) + "]", depth + 1);
        if (!v.ok()) return v.error();
        a.push_back(std::move(*v));
      }
      return boost::json::value(std::move(a));
    }
    if (!node.IsScalar()) return boost::json::value(nullptr);
    // Plain (unquoted) scalars carry the type YAML's core schema gives them;
    // quoted ones are always text. Only text is expanded, as the host does.
    const std::string& s = node.Scalar();
    if (node.Tag() == "?") {
      if (IsOneOf(s, {"", "~", "null", "Null", "NULL"})) return boost::json::value(nullptr);
      if (IsOneOf(s, {"true", "True", "TRUE"})) return boost::json::value(true);
      if (IsOneOf(s, {"false", "False", "FALSE"})) return boost::json::value(false);
      if (Digits(Unsigned(s))) {
        int64_t i = 0;
        const char* b = s.data() + (s[0] == '+');
        auto [end, ec] = std::from_chars(b, s.data() + s.size(), i);
        if (ec == std::errc() && end == s.data() + s.size()) return boost::json::value(i);
      }
      if (FloatText(s)) {
        // JSON has no infinity: stored, it would make settings no reader
        // takes, the plugin included.
        const double d = std::strtod(s.c_str(), nullptr);
        if (!std::isfinite(d)) {
          return Fail(path, node,
                      "a number too large to store (write it in quotes to keep it as text)");
        }
        return boost::json::value(d);
      }
    }
    auto text = PlainText(node, path);
    if (!text.ok()) return text.error();
    return boost::json::value(boost::json::string(*text));
  }

  // The entry's plugin id, expanded; an error when it has none.
  Result<std::string> Type(const std::vector<Member>& entry, const YAML::Node& at,
                           const std::string& path) {
    const Member* m = Find(entry, "type");
    if (m && !m->value.IsNull() && !m->value.IsScalar()) {
      return Fail(path + ".type", m->value, "not a single value");
    }
    Result<std::string> type = std::string();
    if (m && m->value.IsScalar()) type = PlainText(m->value, path + ".type");
    if (!type.ok()) return type.error();
    if (type->empty()) return Fail(path, at, "no \"type\" (the plugin id)");
    return type;
  }

  Result<AppSettings> Entry(const std::vector<Member>& entry, std::string type,
                            const std::string& path) {
    AppSettings app;
    app.where = file_ + ": " + path;
    app.type = std::move(type);
    for (const char* key : {"org_id", "org_name", "disabled"}) {
      const Member* m = Find(entry, key);
      if (!m || m->value.IsNull()) continue;
      const std::string at = path + "." + key;
      if (!m->value.IsScalar()) return Fail(at, m->value, "not a single value");
      auto text = PlainText(m->value, at);
      if (!text.ok()) return text.error();
      const std::string& s = *text;
      if (key == std::string_view("org_name")) {
        app.orgName = s;
      } else if (key == std::string_view("disabled")) {
        if (IsOneOf(s, {"1", "t", "T", "true", "True", "TRUE"})) {
          app.disabled = true;
        } else if (!IsOneOf(s, {"0", "f", "F", "false", "False", "FALSE"})) {
          return Fail(at, m->value, "neither true nor false");
        }
      } else if (!s.empty()) {
        // Empty counts as absent; below 1 means organisation 1 (or the one
        // named by org_name), as for the host.
        int64_t id = 0;
        const char* b = s.data() + (s[0] == '+');
        auto [end, ec] = std::from_chars(b, s.data() + s.size(), id);
        if (ec != std::errc() || end != s.data() + s.size() || b == s.data() + s.size()) {
          return Fail(at, m->value, "not an organisation id (a whole number)");
        }
        if (id >= 1) app.orgId = id;
      }
    }
    if (const Member* m = Find(entry, "jsonData"); m && !m->value.IsNull()) {
      const std::string at = path + ".jsonData";
      if (!m->value.IsMap()) return Fail(at, m->value, "not a mapping of settings");
      auto v = ToJson(m->value, at, 1);
      if (!v.ok()) return v.error();
      app.jsonData = boost::json::serialize(*v);
    }
    if (const Member* m = Find(entry, "secureJsonData"); m && !m->value.IsNull()) {
      const std::string at = path + ".secureJsonData";
      if (!m->value.IsMap()) return Fail(at, m->value, "not a mapping of settings");
      auto members = Members(m->value, at, 1);
      if (!members.ok()) return members.error();
      for (const auto& s : *members) {
        const std::string key = Join(at, s.key);
        if (!sdk::json::IsValidUtf8(s.key)) return Fail(key, s.keyNode, "the key is not UTF-8 text");
        if (s.value.IsNull()) {
          app.secureJsonData[s.key] = "";
          continue;
        }
        if (!s.value.IsScalar()) return Fail(key, s.value, "not a single value");
        auto v = SecureText(s.value, key);
        if (!v.ok()) return v.error();
        app.secureJsonData[s.key] = std::move(*v);
      }
    }
    return app;
  }

  static const Member* Find(const std::vector<Member>& members, std::string_view key) {
    for (const auto& m : members) {
      if (m.key == key) return &m;
    }
    return nullptr;
  }
  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? Printable(key) : path + "." + Printable(key);
  }

 private:
  // The mappings and lists being walked, outermost first: an alias to one of
  // them inside it would make the walk endless.
  struct Enter {
    Enter(Reader& r, const YAML::Node& n) : reader(r), cycle(r.OnPath(n)) {
      reader.path_.push_back(n);
    }
    ~Enter() { reader.path_.pop_back(); }
    Reader& reader;
    bool cycle;
  };
  bool OnPath(const YAML::Node& n) const {
    for (const auto& p : path_) {
      if (p.is(n)) return true;
    }
    return false;
  }
  Error Cycle(const std::string& path, const YAML::Node& at) const {
    return Fail(path, at, "an alias inside its own anchor (the value would never end)");
  }
  Error TooMany(const std::string& path, const YAML::Node& at) const {
    return Fail(path, at, "more than 20000 values once aliases are repeated");
  }

  const std::string& file_;
  const Sources& sources_;
  size_t values_ = 0;
  std::vector<YAML::Node> path_;
  std::vector<std::string> warnings_;
};

// A parser's message without the text it was reading: a few of them quote
// a character or more of the input, which may be a secret.
std::string ParserMessage(const std::string& msg) {
  for (const char* withText :
       {YAML::ErrorMsg::INVALID_UNICODE, YAML::ErrorMsg::INVALID_ESCAPE,
        YAML::ErrorMsg::YAML_VERSION}) {
    std::string_view prefix = withText;
    if (std::string_view(msg).starts_with(prefix)) {
      prefix.remove_suffix(2);  // ": "
      return std::string(prefix);
    }
  }
  for (char c : msg) {
    // Every other message of the parser is fixed text of this shape.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' ||
                       c == ',' || c == ';' || c == '*' || c == '&' || c == '-' || c == '\'';
    if (!plain) return "not valid YAML";
  }
  return msg.empty() ? "not valid YAML" : msg;
}

// The line of the first byte that is not UTF-8, or 0.
int FirstBadLine(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = sdk::json::DecodeUtf8(text, i, cp);
    if (n == 0) return line;
    line += text[i] == '\n';
    i += n;
  }
  return 0;
}

bool HasWideBom(std::string_view text) {
  return text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff") ||
         text.starts_with(std::string_view("\0\0\xfe\xff", 4));
}

}  // namespace

Result<AppSettings> ReadProvisioningText(std::string_view text, const std::string& file,
                                         const std::string& pluginId, const Sources& sources,
                                         std::optional<int64_t> orgId,
                                         std::vector<std::string>* notes) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    return Error::New(file + ": line " + std::to_string(e.mark.line + 1) +
                      ": nested too deeply for this check");
  } catch (const YAML::ParserException& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) +
                                                    ", column " + std::to_string(e.mark.column + 1) +
                                                    ": ";
    return Error::New(file + ": " + where + ParserMessage(e.msg));
  } catch (const YAML::Exception&) {
    return Error::New(file + ": not valid YAML");
  }
  const Error noApps =
      Error::New(file + ": no \"apps:\" list (app settings are provisioned as apps: entries)");
  try {
    Reader reader(file, sources);
    if (!root.IsMap()) return noApps;
    auto top = reader.Members(root, "");
    if (!top.ok()) return top.error();
    const Member* apps = Reader::Find(*top, "apps");
    if (!apps || !apps->value.IsSequence() || apps->value.size() == 0) return noApps;

    std::optional<AppSettings> chosen;
    std::vector<std::string> chosenWarnings;
    bool ours = false;
    for (size_t i = 0; i < apps->value.size(); ++i) {
      const YAML::Node node = apps->value[i];
      const std::string path = "apps[" + std::to_string(i) + "]";
      if (!node.IsMap()) {
        return reader.Fail(path, node, "not a mapping of type, org_id, jsonData, ...");
      }
      auto entry = reader.Members(node, path);
      if (!entry.ok()) return entry.error();
      auto type = reader.Type(*entry, node, path);
      if (!type.ok()) return type.error();
      if (*type != pluginId) {
        reader.TakeWarnings();  // about another app's values: not ours to show
        if (notes) {
          const YAML::Node written = Reader::Find(*entry, "type")->value;
          notes->push_back(file + ": " + path + Reader::Line(node) + ": type \"" +
                           Printable(written.Scalar()) + "\" is another app: skipped (" +
                           "Grafana refuses the file unless that plugin is installed too)");
        }
        continue;
      }
      ours = true;
      auto app = reader.Entry(*entry, std::move(*type), path);
      if (!app.ok()) return app.error();
      auto warnings = reader.TakeWarnings();
      if (!chosen && (!orgId || app->orgId == *orgId)) {
        chosen = std::move(*app);
        chosenWarnings = std::move(warnings);
      }
    }
    if (int line = HasWideBom(text) ? 0 : FirstBadLine(text)) {
      return Error::New(file + ": line " + std::to_string(line) +
                        ": not UTF-8 text (Grafana refuses such a file)");
    }
    if (!ours) {
      return Error::New(file + ": no apps entry for " + pluginId + " (the file has entries only " +
                        "for other apps)");
    }
    if (!chosen) {
      return Error::New(file + ": no apps entry for " + pluginId + " with org_id " +
                        std::to_string(*orgId));
    }
    if (notes) notes->insert(notes->end(), chosenWarnings.begin(), chosenWarnings.end());
    return std::move(*chosen);
  } catch (const YAML::Exception&) {
    // Not expected: every node is looked at by kind before use. Its message
    // might quote the file, so it is not shown.
    return Error::New(file + ": cannot be read as provisioning settings");
  }
}

Result<AppSettings> ReadProvisioning(const std::string& file, const std::string& pluginId,
                                     const Sources& sources, std::optional<int64_t> orgId,
                                     std::vector<std::string>* notes) {
  std::error_code ec;
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file, ec)) {
    return Error::New(file + ": cannot read the file");
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New(file + ": cannot read the file");
  return ReadProvisioningText(text.str(), file, pluginId, sources, orgId, notes);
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

std::vector<std::pair<std::string, std::string>> DescribeSettings(const AppSettings& app) {
  std::string secureKeys;
  for (const auto& [k, v] : app.secureJsonData) {
    secureKeys += (secureKeys.empty() ? "" : ", ") + Printable(k) + (v.empty() ? " (empty)" : " (set)");
  }
  return {
      {"settings", app.where + ", org " + std::to_string(app.orgId) +
                       (app.orgName.empty() ? "" : " (" + Printable(app.orgName) + ")") +
                       (app.disabled ? ", disabled: true" : "")},
      {"", "jsonData " + app.jsonData},
      {"", "secureJsonData " + (secureKeys.empty() ? "none" : secureKeys) +
               "; values are not shown"},
  };
}

}  // namespace check
