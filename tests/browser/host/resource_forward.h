// The host's "/api/plugins/<id>/resources/*" route: the browser's request
// becomes one CallResource call to the plugin, with the plugin context the
// host builds (organisation, the signed-in user and role, the app's settings
// with their decrypted secrets), and the streamed answer becomes the HTTP
// answer under the host's rules (first message gives status and headers,
// Set-Cookie dropped, application/json when no type is given, gRPC errors
// mapped to 404/503/500).
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "proto/backend.grpc.pb.h"
#include "tests/browser/host/settings_store.h"

namespace browser_host {

struct HostIdentity {
  std::string pluginId;
  std::string pluginVersion;
  std::string grafanaVersion;  // for the user agent
  int64_t orgId = 1;
  std::string userLogin = "admin";
  std::string userName = "Admin";
  std::string userEmail = "admin@localhost";
  std::string userRole = "Admin";
};

class ResourceForwarder {
 public:
  ResourceForwarder(std::shared_ptr<grpc::Channel> channel, const SettingsStore& settings,
                    HostIdentity identity);

  // `path`: the part after ".../resources/".
  void Forward(const std::string& path, const httplib::Request& req, httplib::Response& res) const;

 private:
  void FillContext(pluginv2::PluginContext* pc) const;

  std::unique_ptr<pluginv2::Resource::Stub> stub_;
  const SettingsStore& settings_;
  HostIdentity identity_;
};

}  // namespace browser_host
