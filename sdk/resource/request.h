// The HTTP request a route sees.
//
// A resource call from the host is turned into one of these by the adapter;
// routes read it and nothing else. The body is a view: it points into the
// host's call message, which outlives the serving of the request, so a large
// body is never copied on its way to a route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/backend/context.h"
#include "sdk/backend/types.h"
#include "sdk/http/header.h"

namespace sdk::resource {

// The parts of the request target the router and routes use.
struct URL {
  // Host of a network-path reference ("//host/x"), empty otherwise.
  std::string host;
  // The path in its escaped form, exactly as it was sent.
  std::string path;
  // The query without its "?", still escaped.
  std::string rawQuery;
};

struct Request {
  std::string method;  // never empty; "GET" when the caller gave none
  std::string target;  // path and query as sent, always beginning with "/"
  URL url;
  http::Header header;  // names as the caller sent them
  // The whole body; nullopt when the call carried none.
  std::optional<std::string_view> body;

  // Who is calling. Null for requests built outside a host call.
  const backend::CallContext* ctx = nullptr;
  const backend::PluginContext* pluginContext = nullptr;
  const backend::User* user = nullptr;

  // The body as bytes; a request without a body reads as zero bytes.
  std::string_view bodyBytes() const noexcept { return body ? *body : std::string_view(); }
};

}  // namespace sdk::resource
