// Serving the host: the gRPC server with the plugin services and the
// process services, started behind the hand-shake and stopped when the host
// asks for it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sdk/server/call.h"
#include "sdk/server/handshake.h"
#include "sdk/server/plugin_services.h"
#include "sdk/server/process_services.h"

namespace sdk::server {

inline constexpr int kMaxReceiveMessageSize = 16 * 1024 * 1024;

struct ServeOptions {
  InstanceLookup lookup;
  std::vector<Middleware> middlewares;  // the per-call chain
  InlinePredicate runsInline;           // resource calls that skip the worker hand-off
  int maxReceiveMessageSize = kMaxReceiveMessageSize;
};

// Listens on a fresh Unix socket, writes the hand-shake line on `out`,
// serves until the host's shutdown call (or `shutdown` is requested
// otherwise), then stops and removes the socket. The cookie must have been
// checked already.
Error ServeHost(const ServeOptions& options, const HandshakeEnv& env, std::FILE* out,
                ShutdownSignal& shutdown);

// Serves only the plugin services on a TCP address without hand-shake until
// `shutdown` is requested. `onListening` receives the address actually
// bound (the port filled in when 0 was asked for).
Error ServeTcp(const ServeOptions& options, const std::string& address, ShutdownSignal& shutdown,
               const std::function<void(const std::string&)>& onListening);

}  // namespace sdk::server
