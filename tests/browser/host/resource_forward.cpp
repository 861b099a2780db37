#include "tests/browser/host/resource_forward.h"

#include <grpcpp/grpcpp.h>

#include <cctype>
#include <chrono>
#include <set>

namespace browser_host {

namespace {

// "content-type" -> "Content-Type", as Go's net/http keys headers.
std::string Canonical(std::string name) {
  bool upper = true;
  for (char& c : name) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return name;
}

// What the host removes before handing a request to a plugin: credentials
// of the browser session and hop-by-hop headers.
const std::set<std::string>& DroppedRequestHeaders() {
  static const std::set<std::string> names = {
      "Cookie", "Authorization", "Connection", "Keep-Alive", "Proxy-Authenticate",
      "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  return names;
}

void JsonError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(R"({"message":")" + message + R"("})", "application/json");
}

}  // namespace

ResourceForwarder::ResourceForwarder(std::shared_ptr<grpc::Channel> channel,
                                     const SettingsStore& settings, HostIdentity identity)
    : stub_(pluginv2::Resource::NewStub(std::move(channel))),
      settings_(settings),
      identity_(std::move(identity)) {}

void ResourceForwarder::FillContext(pluginv2::PluginContext* pc) const {
  pc->set_orgid(identity_.orgId);
  pc->set_pluginid(identity_.pluginId);
  pc->set_pluginversion(identity_.pluginVersion);
  pc->set_useragent("Grafana/" + identity_.grafanaVersion + " (linux; amd64)");
  auto* user = pc->mutable_user();
  user->set_login(identity_.userLogin);
  user->set_name(identity_.userName);
  user->set_email(identity_.userEmail);
  user->set_role(identity_.userRole);
  SettingsSnapshot s = settings_.Snapshot();
  auto* app = pc->mutable_appinstancesettings();
  app->set_jsondata(s.jsonData);
  for (auto& [k, v] : s.secrets) (*app->mutable_decryptedsecurejsondata())[k] = v;
  app->set_lastupdatedms(s.lastUpdatedMS);
}

void ResourceForwarder::Forward(const std::string& path, const httplib::Request& req,
                                httplib::Response& res) const {
  pluginv2::CallResourceRequest call;
  FillContext(call.mutable_plugincontext());
  call.set_path(path);
  std::string url = path;
  if (auto q = req.target.find('?'); q != std::string::npos) url += req.target.substr(q);
  call.set_url(url);
  call.set_method(req.method);
  call.set_body(req.body);
  for (const auto& [name, value] : req.headers) {
    std::string key = Canonical(name);
    if (DroppedRequestHeaders().count(key)) continue;
    (*call.mutable_headers())[key].add_values(value);
  }

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = stub_->CallResource(&ctx, call);
  pluginv2::CallResourceResponse msg;
  bool first = true;
  std::string body;
  while (reader->Read(&msg)) {
    if (first) {
      first = false;
      res.status = msg.code();
      for (const auto& [name, list] : msg.headers()) {
        std::string key = Canonical(name);
        if (key == "Set-Cookie") continue;
        for (const auto& v : list.values()) res.set_header(key, v);
      }
      if (!res.has_header("Content-Type") && res.status != 204) {
        res.set_header("Content-Type", "application/json");
      }
    }
    body += msg.body();
  }
  grpc::Status status = reader->Finish();
  if (!status.ok()) {
    res.headers.clear();
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) return JsonError(res, 404, "Not found");
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      return JsonError(res, 503, "Plugin unavailable");
    }
    return JsonError(res, 500, "Failed to call resource");
  }
  if (first) return JsonError(res, 500, "received empty resource response");
  res.body = std::move(body);
}

}  // namespace browser_host
