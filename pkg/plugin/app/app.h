// The app instance: one per organisation, built from the app settings.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/async/wait_queue.h"
#include "sdk/backend/instance.h"
#include "sdk/core/result.h"
#include "sdk/core/shared_mutex.h"
#include "sdk/resource/request.h"
#include "sdk/resource/response_writer.h"
#include "sdk/resource/router.h"

namespace plugin {

// The plain settings as stored by the host.
struct JSONDataStruct {
  std::string VantrelDomain;    // "vantrelDomain"
  std::string VantrelUser;      // "vantrelUsername"
  std::string VantrelClientId;  // "vantrelClientId"
};

// The login the settings call for: the identity endpoint's URL and the
// credentials posted to it.
struct LoginRequest {
  std::string url;
  std::map<std::string, std::string> credentials;
  bool clientCredentials = false;  // API client id and secret, else e-mail and password
};

// Monotonic clock of the token cache; tests replace it to move time.
using TokenClock = std::chrono::steady_clock;
using TokenClockFn = TokenClock::time_point (*)();

class App final : public sdk::backend::Instance {
 public:
  sdk::Result<sdk::backend::CheckHealthResult> CheckHealth(
      const sdk::backend::CallContext& ctx, const sdk::backend::CheckHealthRequest& req) override;
  sdk::Error CallResource(const sdk::backend::CallContext& ctx,
                          const sdk::backend::CallResourceRequest& req,
                          sdk::backend::CallResourceResponseSender& sender) override;
  void Dispose() override;

  // Hands out the bearer token, logging in when none is usable. With the
  // call's context, no login is started for a call the host has already
  // given up on (it may have waited its turn behind another login).
  sdk::Result<std::string> getValidToken(const sdk::backend::CallContext* call = nullptr);
  // Forgets `rejected` when it is still the cached token (the GraphQL
  // endpoint answered 401 to it), so that the next query logs in again.
  void dropRejectedToken(const std::string& rejected);
  // The login for these settings: the API client's credentials when both
  // are set, else the user's; fails with "missing clientId and username
  // credentials" when neither pair is complete, or with "failed to
  // construct login URL: %w". Touches no token.
  sdk::Result<LoginRequest> loginRequest() const;

  // Routes.
  void registerRoutes(sdk::resource::Router& router);
  void handleQuery(sdk::resource::ResponseWriter& w, const sdk::resource::Request& req);
  void handlePing(sdk::resource::ResponseWriter& w, const sdk::resource::Request& req);
  void handleEcho(sdk::resource::ResponseWriter& w, const sdk::resource::Request& req);
  void handleCheck(sdk::resource::ResponseWriter& w, const sdk::resource::Request& req);

  // Read-only after NewApp.
  std::unique_ptr<sdk::backend::CallResourceHandler> resourceHandler;
  std::string domain;
  std::string clientId;
  std::string secret;
  std::string username;
  std::string password;

  // Token cache; token and tokenExpiry are guarded by tokenMutex, a
  // reader-writer lock: callers with a usable token take it shared, a login
  // takes it exclusively.
  std::string token;
  TokenClock::time_point tokenExpiry{};
  sdk::SharedMutex tokenMutex;
  // One login at a time: loginInFlight is set while one runs, and callers
  // without a usable token wait on loginDone for its outcome. Both are
  // guarded by loginMutex, which is never held across the login itself.
  std::mutex loginMutex;
  bool loginInFlight = false;
  sdk::async::WaitQueue loginDone;

  // Clock read by the token cache (tests only change it).
  TokenClockFn now = &TokenClock::now;
};

// Builds an App from the app settings of a call.
sdk::Result<std::shared_ptr<sdk::backend::Instance>> NewApp(
    const sdk::backend::CallContext& ctx, const sdk::backend::AppInstanceSettings& settings);

}  // namespace plugin
