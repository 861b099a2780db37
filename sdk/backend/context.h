// What the framework knows about the host call being served, handed to
// every operation of an instance.
#pragma once

#include <atomic>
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

  bool IsCancelled() const noexcept {
    return cancelled && cancelled->load(std::memory_order_relaxed);
  }
};

}  // namespace sdk::backend
