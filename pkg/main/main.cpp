// Entry point of the plugin's backend process: registers the app with the
// plugin framework and serves the host until it stops the plugin.
#include "pkg/plugin/app/app.h"
#include "pkg/plugin/resources/routes.h"
#include "sdk/log/logger.h"
#include "sdk/server/manage.h"

int main(int argc, char** argv) {
  if (sdk::Error err = sdk::server::Manage("holmvik-vantrel-app", plugin::NewApp, argc, argv,
                                              plugin::RunsInline, plugin::Suspends)) {
    sdk::log::Default().Error(err.message());
    return 1;
  }
  return 0;
}
