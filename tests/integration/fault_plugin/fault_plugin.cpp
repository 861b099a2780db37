// A plugin for tests: its instance throws when asked to, answers in several
// messages, holds calls until released (and tells how many it holds), and
// its factory fails for the settings text "fail".
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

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
    if (req.path == "chunks") {
      for (int i = 1; i <= 3; ++i) {
        if (sdk::Error err = sender.Send({200, {}, "part" + std::to_string(i) + ";"})) return err;
      }
      return {};
    }
    if (req.path == "hold") {  // waits for a call to "release"
      std::unique_lock lock(mu_);
      ++holding_;
      bool released = cv_.wait_for(lock, std::chrono::seconds(20), [] { return released_; });
      return sender.Send({200, {}, released ? "released" : "still held"});
    }
    if (req.path == "holding") {  // how many calls "hold" has taken so far
      std::lock_guard lock(mu_);
      return sender.Send({200, {}, std::to_string(holding_)});
    }
    if (req.path == "release") {
      {
        std::lock_guard lock(mu_);
        released_ = true;
      }
      cv_.notify_all();
    }
    return sender.Send({200, {{"Content-Type", {"text/plain"}}}, "pong"});
  }

 private:
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline bool released_ = false;
  static inline int holding_ = 0;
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
