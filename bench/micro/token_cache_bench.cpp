// The token cache's fast path: a usable token handed out under the read
// lock, from 1, 2 and 4 threads sharing one App.
#include <benchmark/benchmark.h>

#include <chrono>
#include <shared_mutex>
#include <string>

#include "pkg/plugin/app/app.h"
#include "sdk/core/shared_mutex.h"

namespace {

plugin::App& PrimedApp() {
  static plugin::App* app = [] {
    auto* a = new plugin::App();
    a->domain = "localhost:1";
    a->clientId = "bench-client";
    a->secret = "bench-secret";
    a->token = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.bench-token-of-a-realistic-length.signature";
    a->tokenExpiry = plugin::TokenClock::now() + std::chrono::hours(720);
    return a;
  }();
  return *app;
}

void BM_GetValidTokenFastPath(benchmark::State& state) {
  plugin::App& app = PrimedApp();
  for (auto _ : state) {
    auto token = app.getValidToken();
    if (!token.ok()) {
      state.SkipWithError(token.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetValidTokenFastPath)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

// The fast path's three parts on their own, to see which one keeps two
// threads from going twice as fast: the shared lock of one reader-writer
// mutex (the cache's own and, for comparison, std::shared_mutex with its
// single reader count), the clock reading and the copy of the token.
namespace {

template <typename Mutex>
void BM_PartSharedLock(benchmark::State& state) {
  static Mutex mu;
  for (auto _ : state) {
    std::shared_lock lock(mu);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_PartSharedLock, sdk::SharedMutex)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PartSharedLock, std::shared_mutex)->Threads(1)->Threads(2)->UseRealTime();

void BM_PartClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plugin::TokenClock::now());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PartClock)->Threads(1)->Threads(2)->UseRealTime();

void BM_PartTokenCopy(benchmark::State& state) {
  const std::string& token = PrimedApp().token;
  for (auto _ : state) {
    std::string copy(token);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PartTokenCopy)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
