#include "sdk/backend/instance.h"

namespace sdk::backend {

Error Unimplemented() { return Error::New("unimplemented", ErrorCode::kUnimplemented); }

Result<CheckHealthResult> Instance::CheckHealth(const CallContext&, const CheckHealthRequest&) {
  return Unimplemented();
}

Error Instance::CallResource(const CallContext&, const CallResourceRequest&,
                             CallResourceResponseSender&) {
  return Unimplemented();
}

}  // namespace sdk::backend
