#include "pkg/plugin/resources/auth.h"

#include "pkg/plugin/resources/http_client.h"
#include "sdk/httpclient/client.h"
#include "sdk/json/writer.h"
#include "sdk/log/logger.h"

namespace plugin {
namespace {

// Closes an answer body however the exchange ends. A failed close is only
// worth a log line: the answer has been read or given up on already.
class BodyCloser {
 public:
  explicit BodyCloser(sdk::httpclient::Body* body) : body_(body) {}
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;
  ~BodyCloser() {
    if (!body_) return;
    if (sdk::Error err = body_->Close()) {
      sdk::log::Default().Error("Error closing response body", {"error", err});
    }
  }

 private:
  sdk::httpclient::Body* body_;
};

}  // namespace

sdk::Result<std::string> authenticate(const std::string& loginURL,
                                      const std::map<std::string, std::string>& credentials) {
  if (sdk::Error err = initHTTPClient()) return err;
  const auto& logger = sdk::log::Default();

  sdk::httpclient::Request req;
  req.method = "POST";
  req.url = loginURL;
  req.body = sdk::json::WriteStringMap(credentials);
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json");

  auto sent = httpClient->Send(std::move(req));
  if (!sent.ok()) return sent.error();
  sdk::httpclient::Response& resp = *sent;
  BodyCloser closer(resp.body.get());

  if (resp.statusCode != 200) {
    // Whatever could be read is what gets reported.
    auto read = resp.body ? sdk::httpclient::ReadAll(*resp.body)
                          : sdk::httpclient::ReadAllResult{};
    logger.Error("Authentication failed",
                 {"status", resp.status, "responseLength", read.bytes.size()});
    logger.Debug("Authentication failed response body (DEBUG only)",
                 {"response", std::move(read.bytes)});
    return sdk::Error::New("authentication failed, see Grafana server log for details");
  }

  auto read = resp.body ? sdk::httpclient::ReadAll(*resp.body)
                        : sdk::httpclient::ReadAllResult{};
  if (read.error) {
    logger.Error("Error reading response body", {"error", read.error});
    return sdk::Error::New("error reading response bod, see Grafana server log for details");
  }

  auto user = readUserResponse(read.bytes);
  if (!user.ok()) {
    logger.Error("Failed to parse response", {"error", user.error()});
    return sdk::Error::New("failed to parse response, see Grafana server log for details");
  }

  std::string token = accessToken(std::move(*user));
  if (token.empty()) {
    logger.Error("No access token found in response");
    return sdk::Error::New("no access token found in response");
  }
  return token;
}

}  // namespace plugin
