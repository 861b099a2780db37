// A plugin for tests: its instance throws when asked to, and its factory
// fails for the settings text "fail".
#include <stdexcept>

#include "sdk/log/logger.h"
#include "sdk/server/manage.h"

namespace {

using namespace sdk::backend;

class FaultInstance final : public Instance {
 public:
  sdk::Result<CheckHealthResult> CheckHealth(const CallContext&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::kOk, "fine", ""};
  }
  sdk::Error CallResource(const CallContext&, const CallResourceRequest& req,
                          CallResourceResponseSender& sender) override {
    if (req.path == "panic") throw std::runtime_error("boom");
    if (req.path == "size") {
      return sender.Send({200, {}, std::to_string(req.body.size())});
    }
    return sender.Send({200, {{"Content-Type", {"text/plain"}}}, "pong"});
  }
};

sdk::Result<std::shared_ptr<Instance>> NewFaultInstance(const CallContext&,
                                                        const AppInstanceSettings& settings) {
  if (settings.jsonData == "fail") return sdk::Error::New("factory failed");
  return std::shared_ptr<Instance>(std::make_shared<FaultInstance>());
}

}  // namespace

int main(int argc, char** argv) {
  if (sdk::Error err = sdk::server::Manage("fault-test-app", NewFaultInstance, argc, argv)) {
    sdk::log::Default().Error(err.message());
    return 1;
  }
  return 0;
}
