// "/query": forwards a GraphQL body to the upstream service.
#include "pkg/plugin/app/app.h"

namespace plugin {

void App::handleQuery(sdk::resource::ResponseWriter&, const sdk::resource::Request&) {}

}  // namespace plugin
