#include "sdk/instancemgr/clock.h"

namespace sdk::instancemgr {
namespace {

class RealSteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealSteadyClock>();
  return clock;
}

}  // namespace sdk::instancemgr
