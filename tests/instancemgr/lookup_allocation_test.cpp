// Finding a fresh instance runs on every host call; it must not allocate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "sdk/instancemgr/caching_instance_manager.h"
#include "test_support.h"

namespace {
thread_local bool g_counting = false;
thread_local int g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Every form that frees with operator delete below must allocate here: a
// sanitizer's runtime replaces the forms we leave out with its own
// allocator, and their blocks would then reach std::free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(size ? size : 1);
}
// GCC cannot see that these pair with the operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace sdk::instancemgr {
namespace {

using namespace testing;

TEST(InstanceLookup, FreshInstanceIsFoundWithoutAllocating) {
  for (bool ttl : {false, true}) {
    CachingInstanceManager m(
        [](const backend::CallContext&, const backend::AppInstanceSettings&)
            -> Result<std::shared_ptr<backend::Instance>> {
          return std::shared_ptr<backend::Instance>(std::make_shared<FakeInstance>());
        },
        Options{.clock = std::make_shared<FakeClock>()});
    const auto ctx = CallWith("some-rather-long-tenant-identifier");
    std::map<std::string, std::string> config{{"GF_A", "1"}, {"GF_B", "2"}};
    if (ttl) config["GF_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "ttlPluginInstanceManager";
    const auto pc = AppContext(123456, 100, config);
    ASSERT_TRUE(m.Get(ctx, pc).ok());

    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 10; ++i) {
      auto r = m.Get(ctx, pc);
      ASSERT_TRUE(r.ok());
    }
    g_counting = false;
    EXPECT_EQ(g_allocations, 0) << "ttl=" << ttl;
  }
}

}  // namespace
}  // namespace sdk::instancemgr
