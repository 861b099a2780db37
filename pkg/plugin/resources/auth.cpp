#include "pkg/plugin/resources/auth.h"

#include "pkg/plugin/resources/http_client.h"
#include "sdk/json/writer.h"
#include "sdk/log/logger.h"

namespace plugin {

sdk::Result<UpstreamAnswer> postLogin(const std::string& loginURL,
                                      const std::map<std::string, std::string>& credentials) {
  if (sdk::Error err = initHTTPClient()) return err;

  sdk::httpclient::Request req;
  req.method = "POST";
  req.url = loginURL;
  req.body = sdk::json::WriteStringMap(credentials);
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json");
  return exchange(std::move(req));
}

sdk::Result<std::string> authenticate(const std::string& loginURL,
                                      const std::map<std::string, std::string>& credentials) {
  auto answer = postLogin(loginURL, credentials);
  if (!answer.ok()) return answer.error();
  const auto& logger = sdk::log::Default();

  if (answer->statusCode != 200) {
    // Whatever could be read is what gets reported.
    logger.Error("Authentication failed",
                 {"status", answer->status, "responseLength", answer->body.size()});
    logger.Debug("Authentication failed response body (DEBUG only)",
                 {"response", std::move(answer->body)});
    return sdk::Error::New("authentication failed, see Grafana server log for details");
  }

  if (answer->readError) {
    logger.Error("Error reading response body", {"error", answer->readError});
    return sdk::Error::New("error reading response bod, see Grafana server log for details");
  }

  auto user = readUserResponse(answer->body);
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
