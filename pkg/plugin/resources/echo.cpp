// "/echo": sends back the message posted to it.
#include "pkg/plugin/app/app.h"
#include "sdk/json/reader.h"
#include "sdk/json/writer.h"
#include "sdk/resource/responses.h"

namespace plugin {

void App::handleEcho(sdk::resource::ResponseWriter& w, const sdk::resource::Request& req) {
  if (req.method != "POST") {
    sdk::resource::WriteError(w, "method not allowed", 405);
    return;
  }
  std::string message;
  if (sdk::Error err =
          sdk::json::ReadStream(req.bodyBytes(), {sdk::json::Field("message", &message)})) {
    sdk::resource::WriteError(w, err.message(), 400);
    return;
  }
  sdk::resource::WriteJSONOwned(w, sdk::json::WriteStringRecord({{"message", message}}, true));
}

}  // namespace plugin
