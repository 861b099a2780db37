#include "sdk/server/command_line.h"

#include <ctime>

#include "sdk/buildinfo/buildinfo.h"
#include "sdk/buildinfo/sbom.h"

namespace sdk::server {
namespace {

struct Switch {
  std::string_view name;
  std::string_view help;
  bool CommandLine::*field;
};

constexpr Switch kSwitches[] = {
    {"buildinfo", "print build info and exit", &CommandLine::buildInfo},
    {"sbom", "print the bill of materials (CycloneDX JSON) and exit", &CommandLine::sbom},
    {"standalone", "should this run standalone", &CommandLine::standalone},
    {"version", "print version and exit", &CommandLine::version},
};

void Usage(std::string_view program, std::ostream& err) {
  err << "Usage of " << program << ":\n";
  for (const auto& s : kSwitches) {
    err << "  -" << s.name << "\n    \t" << s.help << "\n";
  }
}

std::optional<bool> ParseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

ParsedCommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args,
                                   std::ostream& err) {
  ParsedCommandLine parsed;
  for (const std::string& arg : args) {
    std::string_view a = arg;
    // Options end at the first argument that is not one, or after "--".
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(1);
    if (a[0] == '-') {
      a.remove_prefix(1);
      if (a.empty()) break;
    }
    if (a.empty() || a[0] == '-' || a[0] == '=') {
      err << "bad flag syntax: " << arg << "\n";
      Usage(program, err);
      parsed.exitCode = 2;
      return parsed;
    }
    std::string_view name = a;
    std::optional<std::string_view> value;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      Usage(program, err);
      parsed.exitCode = 0;
      return parsed;
    }
    const Switch* sw = nullptr;
    for (const auto& s : kSwitches) {
      if (s.name == name) sw = &s;
    }
    if (!sw) {
      err << "flag provided but not defined: -" << name << "\n";
      Usage(program, err);
      parsed.exitCode = 2;
      return parsed;
    }
    bool on = true;
    if (value) {
      auto b = ParseBool(*value);
      if (!b) {
        err << "invalid boolean value \"" << *value << "\" for -" << name << ": parse error\n";
        Usage(program, err);
        parsed.exitCode = 2;
        return parsed;
      }
      on = *b;
    }
    parsed.options.*(sw->field) = on;
  }
  return parsed;
}

std::optional<int> RunInfoOptions(const CommandLine& options, std::ostream& out,
                                  std::ostream& err) {
  if (options.sbom && !options.version && !options.buildInfo) {
    const std::string_view text = buildinfo::EmbeddedSbom();
    if (text.empty()) {
      err << Timestamp() << " get bill of materials: not embedded when this was compiled\n";
      return 1;
    }
    out << text;
    out.flush();
    return 0;
  }
  if (!options.version && !options.buildInfo) return std::nullopt;
  auto info = buildinfo::Get();
  if (!info.ok()) {
    err << Timestamp() << " get build info: " << info.error().message() << "\n";
    return 1;
  }
  if (options.version) {
    out << info->version << "\n";
  } else {
    out << buildinfo::ToJson(*info) << "\n";
  }
  out.flush();
  return 0;
}

}  // namespace sdk::server
