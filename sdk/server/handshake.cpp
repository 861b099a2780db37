#include "sdk/server/handshake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace sdk::server {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

HandshakeEnv HandshakeEnv::FromProcess() {
  HandshakeEnv env;
  env.cookie = Env("grafana_plugin_type");
  env.protocolVersions = Env("PLUGIN_PROTOCOL_VERSIONS");
  env.socketDir = Env("PLUGIN_UNIX_SOCKET_DIR");
  env.socketGroup = Env("PLUGIN_UNIX_SOCKET_GROUP");
  env.clientCert = Env("PLUGIN_CLIENT_CERT");
  env.multiplex = Env("PLUGIN_MULTIPLEX_GRPC");
  env.tmpDir = Env("TMPDIR");
  return env;
}

bool CookieValid(std::string_view value) { return value == kCookieValue; }

std::string_view CookieNotice() {
  return "This program is a Grafana plugin: the Grafana server starts it and talks to it\n"
         "over its plugin protocol. It is not meant to be run by hand.\n"
         "Start the Grafana server with this plugin installed instead.\n";
}

int NegotiateVersion(std::string_view hostVersions, std::span<const int> supported,
                     std::string& complaints) {
  std::vector<int> offered;
  while (!hostVersions.empty()) {
    auto comma = hostVersions.find(',');
    std::string_view item = hostVersions.substr(0, comma);
    hostVersions = comma == std::string_view::npos ? "" : hostVersions.substr(comma + 1);
    int v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec != std::errc() || end != item.data() + item.size()) {
      complaints += "server sent invalid plugin version \"" + std::string(item) + "\"\n";
      continue;
    }
    offered.push_back(v);
  }
  std::vector<int> ours(supported.begin(), supported.end());
  std::sort(ours.rbegin(), ours.rend());
  for (int v : ours) {
    if (std::find(offered.begin(), offered.end(), v) != offered.end()) return v;
  }
  return ours.empty() ? kAppProtocolVersion : ours.back();
}

std::string HandshakeLine(const HandshakeFields& f) {
  std::string line = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(f.appVersion) +
                     "|" + f.network + "|" + f.address + "|grpc|" + f.certificate;
  if (f.multiplex) line += "|true";
  line += '\n';
  return line;
}

std::string SocketDir(const HandshakeEnv& env) {
  if (!env.socketDir.empty()) return env.socketDir;
  if (!env.tmpDir.empty()) return env.tmpDir;
  return "/tmp";
}

Result<std::string> NewSocketPath(const std::string& dir) {
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd() ^ uint64_t(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/plugin" + std::to_string(rng() % 10'000'000'000ULL);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return Error::New("no free socket name in " + dir);
}

Error ApplySocketGroup(const std::string& path, const std::string& group) {
  gid_t gid;
  unsigned long numeric = 0;
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), numeric);
  if (ec == std::errc() && end == group.data() + group.size()) {
    gid = gid_t(numeric);
  } else {
    auto found = GroupIdFromFile(group);
    if (!found.ok()) return found.error();
    if (!*found) return Error::New("unknown socket group \"" + group + "\"");
    gid = gid_t(**found);
  }
  if (::chown(path.c_str(), uid_t(-1), gid) != 0) {
    return Error::New("chown socket: " + std::string(std::strerror(errno)));
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    return Error::New("chmod socket: " + std::string(std::strerror(errno)));
  }
  return {};
}

Result<std::optional<unsigned>> GroupIdFromFile(std::string_view name, const std::string& file) {
  std::ifstream in(file);
  if (!in) return Error::New("cannot read " + file + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    // name:password:gid:members
    auto c1 = line.find(':');
    if (c1 == std::string::npos || std::string_view(line).substr(0, c1) != name) continue;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    auto c3 = line.find(':', c2 + 1);
    if (c3 == std::string::npos) c3 = line.size();
    unsigned gid = 0;
    const char* b = line.data() + c2 + 1;
    const char* e = line.data() + c3;
    auto [end, ec] = std::from_chars(b, e, gid);
    if (b == e || ec != std::errc() || end != e) continue;  // a broken line: skip it
    return std::optional<unsigned>(gid);
  }
  return std::optional<unsigned>();
}

}  // namespace sdk::server
