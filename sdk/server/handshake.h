// The start-up hand-shake with the host's process launcher: the cookie that
// tells a host start from a start by hand, the protocol version both sides
// speak, the listening socket and the one line announcing it on stdout.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace sdk::server {

inline constexpr std::string_view kCookieKey = "grafana_plugin_type";
inline constexpr std::string_view kCookieValue = "datasource";
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;

// The hand-shake variables, as read from the environment (empty = unset).
struct HandshakeEnv {
  std::string cookie;            // grafana_plugin_type
  std::string protocolVersions;  // PLUGIN_PROTOCOL_VERSIONS
  std::string socketDir;         // PLUGIN_UNIX_SOCKET_DIR
  std::string socketGroup;       // PLUGIN_UNIX_SOCKET_GROUP
  std::string clientCert;        // PLUGIN_CLIENT_CERT
  std::string multiplex;         // PLUGIN_MULTIPLEX_GRPC
  std::string tmpDir;            // TMPDIR

  static HandshakeEnv FromProcess();
};

bool CookieValid(std::string_view value);

// What a person who starts the program by hand reads (three lines).
std::string_view CookieNotice();

// Picks the highest version we support that the host offers (a comma list);
// when none matches, our lowest, and the host will refuse it. Entries that
// are not integers are skipped with a complaint appended to `complaints`.
int NegotiateVersion(std::string_view hostVersions, std::span<const int> supported,
                     std::string& complaints);

struct HandshakeFields {
  int appVersion = kAppProtocolVersion;
  std::string network = "unix";
  std::string address;
  std::string certificate;  // raw standard base64 of the DER, or empty
  bool multiplex = false;
};

// "1|2|unix|<path>|grpc|<cert>" (+ "|true" with multiplexing) and a newline.
std::string HandshakeLine(const HandshakeFields& f);

// The folder for the socket: PLUGIN_UNIX_SOCKET_DIR, else TMPDIR, else /tmp.
std::string SocketDir(const HandshakeEnv& env);

// A path in `dir` where nothing exists yet: "<dir>/plugin<random digits>".
Result<std::string> NewSocketPath(const std::string& dir);

// Gives the socket to a group (name or numeric id) and makes it 0660.
Error ApplySocketGroup(const std::string& path, const std::string& group);

// The id of the group `name` in a group file ("name:password:gid:members"
// lines). The file is read directly rather than through the C library's
// name services: those load modules at run time that a static executable
// cannot count on. Not found: an empty optional; unreadable: an error.
Result<std::optional<unsigned>> GroupIdFromFile(std::string_view name,
                                                const std::string& file = "/etc/group");

}  // namespace sdk::server
