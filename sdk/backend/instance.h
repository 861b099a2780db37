// An app instance as the framework sees it, and the factory that builds one.
#pragma once

#include <functional>
#include <memory>

#include "sdk/backend/context.h"
#include "sdk/backend/types.h"
#include "sdk/core/result.h"

namespace sdk::backend {

// Receives the response messages of one resource call.
class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual Error Send(CallResourceResponse response) = 0;
};

// Handles resource calls (the resource adapter implements it).
class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual Error CallResource(const CallContext& ctx, const CallResourceRequest& req,
                             CallResourceResponseSender& sender) = 0;
};

// One instance of a plugin's backend. The operations the framework calls
// default to "unimplemented"; a plugin overrides those it offers.
class Instance {
 public:
  virtual ~Instance() = default;

  virtual Result<CheckHealthResult> CheckHealth(const CallContext& ctx,
                                                const CheckHealthRequest& req);
  virtual Error CallResource(const CallContext& ctx, const CallResourceRequest& req,
                             CallResourceResponseSender& sender);
  // Called once the framework has stopped handing the instance to new calls.
  virtual void Dispose() {}
};

// Builds an instance from the app settings of a call.
using InstanceFactory = std::function<Result<std::shared_ptr<Instance>>(
    const CallContext& ctx, const AppInstanceSettings& settings)>;

// The error of an operation an instance does not offer (gRPC code 12).
Error Unimplemented();

}  // namespace sdk::backend
