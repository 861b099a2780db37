// The time source of the instance manager. Tests inject their own so that
// disposal delays and idle limits pass without sleeping.
#pragma once

#include <chrono>
#include <memory>

namespace sdk::instancemgr {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

// The process's monotonic clock.
std::shared_ptr<Clock> SteadyClock();

}  // namespace sdk::instancemgr
