// A plugin for tests: its instance throws when asked to, answers in several
// messages, holds calls until released (and tells how many it holds), and
// its factory fails for the settings text "fail". Paths under "fiber/" are
// served on fibers; "fiber/oom" runs out of memory while its failure is
// being answered.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "sdk/log/logger.h"
#include "sdk/server/manage.h"

// Allocations that fail on this thread from now on, however small.
thread_local int tFailingAllocations = 0;

void* operator new(size_t n) {
  if (tFailingAllocations > 0) {
    --tFailingAllocations;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow forms too: the library's own call the replacement above, but a
// sanitizer's runtime brings its own, which would pair its allocations with
// the free() below.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
// g++ takes the replacement's own free() for a mismatch with the new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
    if (req.path == "fiber/oom") {
      // The recovery step's log line and the answer after it find no
      // memory either: the exception gets past the chain.
      tFailingAllocations = 2;
      throw std::bad_alloc();
    }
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
  auto onFiber = [](std::string_view, std::string_view path, size_t) {
    return path.starts_with("fiber/");
  };
  if (sdk::Error err =
          sdk::server::Manage("fault-test-app", NewFaultInstance, argc, argv, {}, onFiber)) {
    sdk::log::Default().Error(err.message());
    return 1;
  }
  return 0;
}
