// Fakes shared by the instance manager tests: a clock that moves only when
// told, instances that count their disposals, and a capture of log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "sdk/backend/context.h"
#include "sdk/backend/instance.h"
#include "sdk/backend/types.h"
#include "sdk/instancemgr/clock.h"
#include "sdk/log/logger.h"

namespace sdk::instancemgr::testing {

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Far from zero, so that "never used" and "used at the start" differ.
  std::atomic<int64_t> ns_{int64_t(1) << 40};
};

class FakeInstance final : public backend::Instance {
 public:
  explicit FakeInstance(int64_t lastUpdatedMS = 0) : builtFromMS(lastUpdatedMS) {}
  void Dispose() override { ++disposed; }

  const int64_t builtFromMS;
  std::atomic<int> disposed{0};
};

// Collects host-log lines for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.push_back(boost::json::parse(line).as_object());
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }

  std::vector<boost::json::object> WithMessage(std::string_view msg) const {
    std::lock_guard lk(mu_);
    std::vector<boost::json::object> out;
    for (const auto& l : lines_) {
      if (l.at("@message").as_string() == msg) out.push_back(l);
    }
    return out;
  }
  // The "key" member of every line with the message, in order.
  std::vector<std::string> KeysOf(std::string_view msg) const {
    std::vector<std::string> keys;
    for (const auto& l : WithMessage(msg)) keys.emplace_back(l.at("key").as_string());
    return keys;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<boost::json::object> lines_;  // guarded by mu_
};

inline backend::PluginContext AppContext(int64_t orgId, int64_t lastUpdatedMS = 100,
                                         std::map<std::string, std::string> config = {}) {
  backend::PluginContext pc;
  pc.orgId = orgId;
  pc.pluginId = "holmvik-vantrel-app";
  pc.appInstanceSettings = backend::AppInstanceSettings{};
  pc.appInstanceSettings->jsonData = R"({"vantrelDomain":"example.test"})";
  pc.appInstanceSettings->lastUpdatedMS = lastUpdatedMS;
  pc.grafanaConfig = std::move(config);
  return pc;
}

// A call context whose logger carries an attribute, to tell its lines from
// the process logger's.
inline backend::CallContext CallWith(std::string tenantId = "") {
  backend::CallContext ctx;
  ctx.logger = log::Default().With({"uname", "tester"});
  ctx.tenantId = std::move(tenantId);
  return ctx;
}

}  // namespace sdk::instancemgr::testing
