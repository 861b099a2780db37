#include "pkg/plugin/resources/http_client.h"

#include <cstdlib>
#include <string_view>

#include "sdk/buildinfo/buildinfo.h"
#include "sdk/httpclient/response_limit.h"
#include "sdk/log/logger.h"

namespace plugin {

std::once_flag httpClientOnce;
std::shared_ptr<sdk::httpclient::Client> httpClient;
sdk::Error httpClientErr;

namespace {

void createHTTPClient() {
  sdk::httpclient::Options opts;
  opts.timeout = std::chrono::seconds(10);
  if (auto info = sdk::buildinfo::Get(); info.ok()) {
    opts.userAgentSuffix = " " + info->pluginID + "/" + info->version;
  } else {
    sdk::log::Default().Debug(
        "failed to get plugin build info, HTTP requests will not have a user agent set",
        {"error", info.error()});
  }
  // Read here only, once per process.
  if (const char* limit = std::getenv("GF_DATAPROXY_RESPONSE_LIMIT")) {
    opts.responseLimit = sdk::httpclient::ParseResponseLimit(limit);
  }
  auto client = sdk::httpclient::New(opts);
  if (client.ok()) {
    httpClient = std::move(client).value();
  } else {
    httpClientErr = client.error();
  }
}

}  // namespace

sdk::Error initHTTPClient() {
  std::call_once(httpClientOnce, createHTTPClient);
  return httpClientErr;
}

void setHTTPClientForTesting(std::shared_ptr<sdk::httpclient::Client> client, sdk::Error err) {
  // Marks the creation as done, so a later initHTTPClient keeps these.
  std::call_once(httpClientOnce, [] {});
  httpClient = std::move(client);
  httpClientErr = std::move(err);
}

}  // namespace plugin
