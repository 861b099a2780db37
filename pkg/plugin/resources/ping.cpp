// "/ping": a fixed answer for checking that the backend is reachable.
#include "pkg/plugin/app/app.h"
#include "sdk/resource/responses.h"

namespace plugin {

void App::handlePing(sdk::resource::ResponseWriter& w, const sdk::resource::Request&) {
  sdk::resource::WriteJSON(w, R"({"message": "ok"})");
}

}  // namespace plugin
