#include "pkg/plugin/resources/upstream_exchange.h"

#include "pkg/plugin/resources/http_client.h"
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

sdk::Result<UpstreamAnswer> exchange(sdk::httpclient::Request req) {
  auto sent = httpClient->Send(std::move(req));
  if (!sent.ok()) return sent.error();
  sdk::httpclient::Response& resp = *sent;

  UpstreamAnswer answer;
  answer.statusCode = resp.statusCode;
  answer.status = std::move(resp.status);
  if (resp.body) {
    BodyCloser closer(resp.body.get());
    // Answers can be large (up to the size the host lets through), so the
    // declared length sizes the buffer.
    auto read = sdk::httpclient::ReadAll(*resp.body, resp.contentLength);
    answer.body = std::move(read.bytes);
    answer.readError = std::move(read.error);
  }
  return answer;
}

}  // namespace plugin
