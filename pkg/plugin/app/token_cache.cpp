// The bearer-token cache of an app instance.
//
// A token is used for a fixed 720 hours from the moment its login answer was
// processed, whatever lifetime the service states. A token the GraphQL
// endpoint rejects (401) is dropped, so that the next query logs in again
// instead of sending it for the rest of its 720 hours. Concurrent callers without a usable token
// share one login: the write lock is held across the whole exchange. Callers
// with a usable token take only the read lock, which is cheap and does not
// make readers on different cores contend (sdk::SharedMutex).
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/plugin/app/app.h"
#include "pkg/plugin/resources/auth.h"
#include "sdk/log/logger.h"
#include "sdk/url/join.h"

namespace plugin {
namespace {

constexpr auto kTokenLifetime = std::chrono::hours(720);

constexpr const char* kClientTokenPath = "frontegg/identity/resources/auth/v2/api-token";
constexpr const char* kUserTokenPath = "frontegg/identity/resources/auth/v1/user";

}  // namespace

sdk::Result<std::string> App::getValidToken(const sdk::backend::CallContext* call) {
  {
    std::shared_lock lock(tokenMutex);
    if (!token.empty() && now() < tokenExpiry) return std::string(token);
  }

  std::unique_lock lock(tokenMutex);
  // Another caller may have logged in while this one waited for the lock.
  if (!token.empty() && now() < tokenExpiry) return std::string(token);
  // Nobody waits for this call's answer any more; a login now would only
  // hold the lock (up to the client's time limit) from the callers queued
  // behind it, and a stopping process would wait for it too.
  if (call && call->IsCancelled()) {
    return sdk::Error::New("call cancelled before login", sdk::ErrorCode::kCancelled);
  }

  const std::string base = "https://auth." + domain;
  std::map<std::string, std::string> credentials;
  const char* path = nullptr;
  if (!clientId.empty() && !secret.empty()) {
    credentials = {{"clientId", clientId}, {"secret", secret}};
    path = kClientTokenPath;
  } else if (!username.empty() && !password.empty()) {
    credentials = {{"email", username}, {"password", password}};
    path = kUserTokenPath;
  } else {
    return sdk::Error::New("missing clientId and username credentials");
  }

  auto loginURL = sdk::url::JoinPath(base, path);
  if (!loginURL.ok()) return sdk::Error::Wrap("failed to construct login URL: %w", loginURL.error());

  auto fresh = authenticate(*loginURL, credentials);
  if (!fresh.ok()) return sdk::Error::Wrap("authentication failed: %w", fresh.error());

  token = std::move(fresh).value();
  tokenExpiry = now() + kTokenLifetime;
  return std::string(token);
}

void App::dropRejectedToken(const std::string& rejected) {
  {
    std::unique_lock lock(tokenMutex);
    // Concurrent rejections of one token drop it once; a token that a
    // newer login already replaced stays.
    if (rejected.empty() || token != rejected) return;
    token.clear();
    tokenExpiry = {};
  }
  sdk::log::Default().Info("Token rejected by the service; the next query logs in again");
}

}  // namespace plugin
