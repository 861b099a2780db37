// A resource call's raw fields (method, path, url, headers, body) through
// the resource adapter and the router, as the host's calls arrive.
//
// Checks: a call either fails before routing or gets exactly one answer: a
// route's, a 404, or a 307 to the cleaned path; cleaning is idempotent and a
// redirect's target is served without another redirect; a route runs only
// for a clean path whose decoded segments are its own.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sdk/resource/adapter.h"
#include "sdk/resource/router.h"
#include "tests/fuzz/check.h"

namespace {

using namespace sdk;

struct Capture final : backend::CallResourceResponseSender {
  std::vector<backend::CallResourceResponse> sent;
  Error Send(backend::CallResourceResponse response) override {
    sent.push_back(std::move(response));
    return Error();
  }
};

struct Routes {
  std::shared_ptr<resource::Router> router = std::make_shared<resource::Router>();
  std::string ran;        // the route that ran last
  std::string pathSeen;   // the escaped path it saw

  Routes() {
    for (const char* p : {"/query", "/ping", "/echo", "/a/b", "/x y"}) {
      router->Handle(p, [this, p](resource::ResponseWriter& w, const resource::Request& req) {
        ran = p;
        pathSeen = req.url.path;
        w.Write(req.bodyBytes());
      });
    }
  }
};

std::string Header(const http::Header::Map& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Routes* routes = new Routes;
  FuzzedDataProvider in(data, size);
  backend::CallResourceRequest call;
  call.method = in.ConsumeRandomLengthString(16);
  call.path = in.ConsumeRandomLengthString(256);
  call.url = in.ConsumeRandomLengthString(256);
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < n; ++i) {
    std::string name = in.ConsumeRandomLengthString(32);
    call.headers[name].push_back(in.ConsumeRandomLengthString(64));
  }
  call.body = in.ConsumeRemainingBytesAsString();

  const std::string cleaned = resource::CleanPath(call.path);
  Check(resource::CleanPath(cleaned) == cleaned);

  backend::CallContext ctx;
  resource::ResourceAdapter adapter(routes->router);
  Capture sender;
  routes->ran.clear();
  const Error err = adapter.CallResource(ctx, call, sender);
  if (err) {
    Check(sender.sent.empty() && routes->ran.empty());
    return 0;
  }
  Check(sender.sent.size() == 1);
  const auto& resp = sender.sent.front();

  auto req = resource::BuildRequest(ctx, call);
  Check(req.ok());
  Check(!req->target.empty() && req->target.front() == '/');
  const std::string& path = req->url.path;

  switch (resp.status) {
    case 200: {
      Check(!routes->ran.empty() && routes->pathSeen == path);
      Check(req->method == "CONNECT" || resource::CleanPath(path) == path);
      Check(resp.body == call.body);
      break;
    }
    case 307: {
      Check(routes->ran.empty() && req->method != "CONNECT");
      std::string location = Header(resp.headers, "Location");
      const std::string want = resource::CleanPath(path);
      Check(location.starts_with(want));
      location.resize(want.size());
      Check(location != path);
      // The redirect's target is clean, so following it routes or fails.
      resource::Request next = *req;
      next.url.path = location;
      resource::BufferedResponse w;
      routes->router->Serve(w, next);
      Check(w.status() != 307);
      break;
    }
    case 404:
      Check(routes->ran.empty());
      Check(resp.body == "404 page not found\n");
      break;
    default:
      Check(false);
  }
  return 0;
}
