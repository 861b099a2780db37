// What the framework knows about the host call being served, handed to
// every operation of an instance.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "sdk/log/logger.h"
#include "sdk/tracing/span_context.h"

namespace sdk::backend {

struct CallContext {
  // Logger carrying the call's attributes ("pluginId", "endpoint", ...).
  log::Logger logger;
  // Trace context of the call's span (invalid when tracing is off).
  tracing::SpanContext span;
  // Tenant id from the request metadata "tenantID", empty when none.
  std::string tenantId;
  // Name of the host operation ("checkHealth", "callResource", ...).
  std::string endpoint;
  // Set when the host has given up on the call.
  const std::atomic<bool>* cancelled = nullptr;
  // Asks the transport whether the host has given up on the call (the
  // server fills it where no flag can be kept up to date).
  std::function<bool()> cancelCheck;

  bool IsCancelled() const {
    if (cancelled && cancelled->load(std::memory_order_relaxed)) return true;
    return cancelCheck && cancelCheck();
  }
};

}  // namespace sdk::backend
