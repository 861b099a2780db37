// A world for the connection test: a fake identity and GraphQL upstream
// behind a CONNECT proxy, servers with wrong certificates and one that
// never answers, and the real plugin executable reaching them in one of
// three ways.
//
// The upstream answers by what it is sent: the login by the API client id
// (or e-mail) in the body, the GraphQL endpoint by the bearer token. Every
// secret, token and upstream body holds the word "canary", which must
// never come out of the plugin.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "sdk/hostclient/plugin_process.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/silent_server.h"
#include "tests/fixtures/test_pki.h"

namespace check_test {

// How the plugin reaches the upstream.
enum class Route {
  kProxy,      // HTTPS_PROXY at the test's CONNECT proxy, which maps every name
  kDirect,     // no proxy; names through the machine's resolver
  kDeadProxy,  // HTTPS_PROXY at a port where nothing listens
};

inline constexpr char kCanary[] = "canary";
inline constexpr char kSecret[] = "s3cr3t-canary";
inline constexpr char kPassword[] = "pa55-canary";

class World {
 public:
  explicit World(Route route);
  ~World();

  sdk::hostclient::PluginProcess& plugin() { return *plugin_; }
  fixtures::FakeServer& upstream() { return *upstream_; }
  // Logins the upstream has answered so far.
  int logins() const;

  // A call as an organisation administrator of `orgId` with the given
  // plain settings and secrets.
  static sdk::hostclient::CallOptions AdminCall(int64_t orgId, std::string settings,
                                                std::map<std::string, std::string> secure);
  sdk::hostclient::ResourceAnswer Check(const sdk::hostclient::CallOptions& call);

  // The plugin's log entries with the given message (all of them once the
  // plugin has stopped).
  std::vector<boost::json::object> LogEntries(const std::string& message) const;

 private:
  fixtures::TestCa ca_;
  fixtures::TestCa strangerCa_;
  std::unique_ptr<fixtures::FakeServer> upstream_;
  std::unique_ptr<fixtures::FakeServer> untrusted_;  // certificate of another authority
  std::unique_ptr<fixtures::FakeServer> mismatch_;   // certificate for other names
  fixtures::SilentServer silent_;
  fixtures::ConnectProxy proxy_;
  std::unique_ptr<sdk::hostclient::PluginProcess> plugin_;
};

}  // namespace check_test
