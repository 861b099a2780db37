// The host's plugin services (diagnostics, resource, data, stream): each
// call is converted to plain records, passed through the per-call chain and
// answered by the call's instance.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sdk/backend/instance.h"
#include "sdk/server/call.h"

namespace grpc {
class Service;
}

namespace sdk::server {

// Finds (or builds) the instance for a call.
using InstanceLookup = std::function<Result<std::shared_ptr<backend::Instance>>(
    const backend::CallContext& ctx, const backend::PluginContext& pc)>;

class PluginServices {
 public:
  PluginServices(InstanceLookup lookup, Chain chain);
  ~PluginServices();
  PluginServices(const PluginServices&) = delete;
  PluginServices& operator=(const PluginServices&) = delete;

  // The services to register, in the order "diagnostics", "resource",
  // "data", "stream".
  std::vector<grpc::Service*> services() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sdk::server
