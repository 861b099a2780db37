#include "pkg/plugin/resources/check_gate.h"

#include <algorithm>

namespace plugin {
namespace {

// Organisations remembered before the stale ones are looked for.
constexpr size_t kPruneAbove = 64;

}  // namespace

std::optional<CheckGate::Refusal> CheckGate::Enter(const std::string& org,
                                                   Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (entries_.size() > kPruneAbove) Prune(now);
  auto [it, fresh] = entries_.try_emplace(org);
  Entry& e = it->second;
  if (!fresh && (e.running || now < e.lastStart + spacing_)) {
    Refusal r;
    r.running = e.running;
    const auto left = std::chrono::ceil<std::chrono::seconds>(e.lastStart + spacing_ - now);
    r.retryAfterSeconds = static_cast<int>(std::max<int64_t>(1, left.count()));
    return r;
  }
  e.running = true;
  e.lastStart = now;
  return std::nullopt;
}

void CheckGate::Leave(const std::string& org) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(org); it != entries_.end()) it->second.running = false;
}

void CheckGate::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    return !kv.second.running && now >= kv.second.lastStart + spacing_;
  });
}

CheckGate& CheckGate::Process() {
  static CheckGate gate;
  return gate;
}

}  // namespace plugin
