// The bearer-token cache of an app instance.
#include "pkg/plugin/app/app.h"

namespace plugin {

sdk::Result<std::string> App::getValidToken() {
  return sdk::Error::New("missing clientId and username credentials");
}

}  // namespace plugin
