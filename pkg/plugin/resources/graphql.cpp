#include "pkg/plugin/resources/graphql.h"

#include <cstdint>

#include "pkg/plugin/resources/http_client.h"
#include "sdk/httpclient/client.h"
#include "sdk/log/logger.h"
#include "sdk/url/join.h"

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

// Reads a whole answer body; GraphQL answers can be large (up to the size
// the host lets through), so the declared length sizes the buffer.
sdk::httpclient::ReadAllResult ReadAnswer(sdk::httpclient::Response& resp) {
  if (!resp.body) return {};
  return sdk::httpclient::ReadAll(*resp.body, resp.contentLength);
}

constexpr const char* kRequestFailed = "request failed, see Grafana server log for details";

}  // namespace

const sdk::Error& ErrTokenRejected() {
  static const sdk::Error err = sdk::Error::New(kRequestFailed);
  return err;
}

sdk::Result<std::string> getGraphQL(const std::string& token, std::string body,
                                    const std::string& domain) {
  if (sdk::Error err = initHTTPClient()) return err;
  const auto& logger = sdk::log::Default();

  auto url = sdk::url::JoinPath("https://api." + domain, "query");
  if (!url.ok()) return sdk::Error::Wrap("failed to construct GraphQL URL: %w", url.error());

  sdk::httpclient::Request req;
  req.method = "POST";
  req.url = std::move(url).value();
  // An empty body still goes out, declared with a length of 0.
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + token);

  auto sent = httpClient->Send(std::move(req));
  if (!sent.ok()) return sdk::Error::Wrap("request failed: %w", sent.error());
  sdk::httpclient::Response& resp = *sent;
  BodyCloser closer(resp.body.get());

  if (resp.statusCode != 200) {
    // Whatever could be read is what gets reported.
    auto read = ReadAnswer(resp);
    logger.Error("GraphQL request failed",
                 {"status", resp.status, "responseLength", read.bytes.size()});
    logger.Debug("GraphQL request failed response body (DEBUG only)",
                 {"response", std::move(read.bytes)});
    if (resp.statusCode == 401) return ErrTokenRejected();
    return sdk::Error::New(kRequestFailed);
  }

  auto read = ReadAnswer(resp);
  if (read.error) {
    logger.Error("Error reading GraphQL response body", {"error", read.error});
    return sdk::Error::New(kRequestFailed);
  }
  return std::move(read.bytes);
}

}  // namespace plugin
