#include "pkg/plugin/resources/graphql.h"

#include <algorithm>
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

// Reads a whole answer body. GraphQL answers can be large (up to the size
// the host lets through), so the buffer is sized from the declared length
// up front rather than grown by doubling, which would briefly hold the body
// twice. The declared length is only a hint: it is capped, and the reading
// goes on to the real end either way. Space offered to a read is zero-filled
// first, so it is kept to what is still expected: the end of a body that
// arrived as declared is confirmed with a small buffer of its own.
sdk::httpclient::ReadAllResult ReadAnswer(sdk::httpclient::Response& resp) {
  constexpr size_t kMinChunk = 4 * 1024;
  constexpr size_t kMaxChunk = 64 * 1024;
  constexpr int64_t kMaxHint = 64 * 1024 * 1024;
  sdk::httpclient::ReadAllResult r;
  if (!resp.body) return r;
  const size_t hint =
      resp.contentLength > 0 ? static_cast<size_t>(std::min(resp.contentLength, kMaxHint)) : 0;
  r.bytes.reserve(hint);
  size_t filled = 0;
  for (;;) {
    if (filled == hint) {
      char probe[512];
      auto n = resp.body->Read(probe, sizeof probe);
      if (!n.ok()) {
        r.error = n.error();
        return r;
      }
      if (*n == 0) return r;
      r.bytes.append(probe, *n);
      filled = r.bytes.size();
      continue;
    }
    if (filled == r.bytes.size()) {
      const size_t room = filled < hint ? hint - filled : std::clamp(filled, kMinChunk, kMaxChunk);
      r.bytes.resize(filled + room);
    }
    auto n = resp.body->Read(r.bytes.data() + filled, r.bytes.size() - filled);
    if (!n.ok()) {
      r.bytes.resize(filled);
      r.error = n.error();
      return r;
    }
    if (*n == 0) {
      r.bytes.resize(filled);
      return r;
    }
    filled += *n;
  }
}

}  // namespace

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
    return sdk::Error::New("request failed, see Grafana server log for details");
  }

  auto read = ReadAnswer(resp);
  if (read.error) {
    logger.Error("Error reading GraphQL response body", {"error", read.error});
    return sdk::Error::New("request failed, see Grafana server log for details");
  }
  return std::move(read.bytes);
}

}  // namespace plugin
