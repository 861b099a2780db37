// The upstream as the fault tests see it: every domain "<name>.test" has its
// identity host "auth.<name>.test" and API host "api.<name>.test", all
// reached through one CONNECT proxy and trusted through one test CA. Domains
// not given a fault of their own answer like the real service: a token
// "tok-<clientId>-<n>" per login, and a query answer naming the bearer token
// it came with.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/hostclient/plugin_process.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/cut_tls_server.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/test_pki.h"

namespace faults {

class UpstreamWorld {
 public:
  using Handler = fixtures::FakeServer::Handler;

  // The server's certificate covers auth. and api. of every domain given.
  explicit UpstreamWorld(const std::vector<std::string>& domains);
  ~UpstreamWorld();

  // Answers a domain's logins or queries with a script of its own. Call
  // before StartPlugin.
  void ScriptLogin(const std::string& domain, Handler h) { logins_by_host_["auth." + domain] = h; }
  void ScriptQuery(const std::string& domain, Handler h) { queries_by_host_["api." + domain] = h; }

  fixtures::TestCa& ca() { return ca_; }
  fixtures::FakeServer& server() { return *server_; }
  fixtures::ConnectProxy& proxy() { return proxy_; }
  // Routes a host name to a loopback port (0: the proxy refuses the tunnel).
  void Route(const std::string& host, int port) { proxy_.Map(host, port); }
  // Keeps a server alive as long as the world.
  template <class T>
  T& Keep(std::unique_ptr<T> p) {
    T& ref = *p;
    kept_.push_back(std::shared_ptr<void>(std::move(p)));
    return ref;
  }

  // Starts the plugin with HTTPS_PROXY and SSL_CERT_FILE set for this world.
  std::unique_ptr<sdk::hostclient::PluginProcess> StartPlugin();

  size_t logins() const { return logins_.load(); }

 private:
  fixtures::TestCa ca_;
  std::unique_ptr<fixtures::FakeServer> server_;
  fixtures::ConnectProxy proxy_;
  std::vector<std::shared_ptr<void>> kept_;
  std::atomic<size_t> logins_{0};
  std::map<std::string, Handler> logins_by_host_;   // read-only once serving
  std::map<std::string, Handler> queries_by_host_;  // read-only once serving
};

// The call options for an organisation on a domain, logging in with API
// client credentials "client-<org>" / "s3cr3t-<org>".
sdk::hostclient::CallOptions OrgCall(int64_t org, const std::string& domain);

// What /proc says about a process.
size_t ThreadCount(pid_t pid);
size_t OpenFdCount(pid_t pid);
// The process's thread names and descriptor targets, counted, for messages.
std::string DescribeProcess(pid_t pid);

// Waits until the plugin has logged `n` lines holding `text`.
size_t WaitForLines(const sdk::hostclient::PluginProcess& p, const std::string& text, size_t n);

}  // namespace faults
