// Building an app instance from the app settings, and the operations the
// framework calls on it.
#include "pkg/plugin/app/app.h"

#include "sdk/json/reader.h"
#include "sdk/log/logger.h"
#include "sdk/resource/adapter.h"

namespace plugin {
namespace {

std::string SecureValue(const sdk::backend::AppInstanceSettings& settings, const char* key) {
  auto it = settings.decryptedSecureJsonData.find(key);
  return it == settings.decryptedSecureJsonData.end() ? std::string() : it->second;
}

}  // namespace

sdk::Result<std::shared_ptr<sdk::backend::Instance>> NewApp(
    const sdk::backend::CallContext&, const sdk::backend::AppInstanceSettings& settings) {
  const auto& log = sdk::log::Default();
  log.Debug("Creating new app instance");
  auto app = std::make_shared<App>();

  log.Debug("Loading settings");
  JSONDataStruct data;
  sdk::Error err = sdk::json::ReadWhole(settings.jsonData,
                                        {sdk::json::Field("vantrelDomain", &data.VantrelDomain),
                                         sdk::json::Field("vantrelUsername", &data.VantrelUser),
                                         sdk::json::Field("vantrelClientId", &data.VantrelClientId)});
  if (err) {
    log.Error("Error unmarshalling JSONData", {"error", err});
    return err;
  }
  app->domain = std::move(data.VantrelDomain);
  app->username = std::move(data.VantrelUser);
  app->clientId = std::move(data.VantrelClientId);
  app->password = SecureValue(settings, "vantrelPassword");
  app->secret = SecureValue(settings, "vantrelSecret");

  auto router = std::make_shared<sdk::resource::Router>();
  app->registerRoutes(*router);
  app->resourceHandler = std::make_unique<sdk::resource::ResourceAdapter>(std::move(router));
  return std::shared_ptr<sdk::backend::Instance>(std::move(app));
}

sdk::Result<sdk::backend::CheckHealthResult> App::CheckHealth(
    const sdk::backend::CallContext&, const sdk::backend::CheckHealthRequest&) {
  return sdk::backend::CheckHealthResult{sdk::backend::HealthStatus::kOk, "ok", ""};
}

sdk::Error App::CallResource(const sdk::backend::CallContext& ctx,
                             const sdk::backend::CallResourceRequest& req,
                             sdk::backend::CallResourceResponseSender& sender) {
  return resourceHandler->CallResource(ctx, req, sender);
}

// Nothing to release: the token cache and router go with the instance.
void App::Dispose() {}

}  // namespace plugin
