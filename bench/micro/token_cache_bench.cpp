// The token cache's fast path: a usable token handed out under the read
// lock, from 1, 2 and 4 threads sharing one App.
#include <benchmark/benchmark.h>

#include <chrono>

#include "pkg/plugin/app/app.h"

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
