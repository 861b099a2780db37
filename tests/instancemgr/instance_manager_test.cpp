#include "sdk/instancemgr/instance_manager.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/instancemgr/caching_instance_manager.h"
#include "test_support.h"

namespace sdk::instancemgr {
namespace {

using std::chrono::seconds;
using namespace testing;

constexpr std::string_view kCreated = "App instance created";
constexpr std::string_view kSettingsChanged = "App instance needs update: app settings changed";
constexpr std::string_view kConfigChanged = "App instance needs update: config changed";
constexpr std::string_view kEvicted = "Evicted instance";

// Builds FakeInstances and remembers them in order.
struct Factory {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeInstance>> built;  // guarded by mu
  std::vector<backend::AppInstanceSettings> seen;     // guarded by mu

  backend::InstanceFactory Fn() {
    return [this](const backend::CallContext&, const backend::AppInstanceSettings& s)
               -> Result<std::shared_ptr<backend::Instance>> {
      auto inst = std::make_shared<FakeInstance>(s.lastUpdatedMS);
      std::lock_guard lk(mu);
      built.push_back(inst);
      seen.push_back(s);
      return std::shared_ptr<backend::Instance>(inst);
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return built.size();
  }
};

class InstanceManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<CachingInstanceManager> Make(Options opts = {}) {
    opts.clock = clock;
    return std::make_unique<CachingInstanceManager>(factory.Fn(), opts);
  }
  std::shared_ptr<backend::Instance> MustGet(InstanceManager& m, const backend::PluginContext& pc,
                                             const backend::CallContext& ctx = CallWith()) {
    auto r = m.Get(ctx, pc);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : nullptr;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Factory factory;
  LogCapture logs;
};

TEST_F(InstanceManagerTest, ReusesInstanceWhileSettingsAndConfigAreUnchanged) {
  auto m = Make();
  auto pc = AppContext(1, 100, {{"GF_A", "1"}});
  auto first = MustGet(*m, pc);

  // What does not make an instance stale: version, user, agent, settings
  // contents under the same last-update time.
  pc.pluginVersion = "9.9.9";
  pc.user = backend::User{"admin", "Admin", "a@example.test", "Admin"};
  pc.userAgent = "other";
  pc.appInstanceSettings->jsonData = "{}";
  EXPECT_EQ(MustGet(*m, pc), first);
  EXPECT_EQ(MustGet(*m, pc), first);

  EXPECT_EQ(factory.Count(), 1u);
  EXPECT_EQ(logs.KeysOf(kCreated), std::vector<std::string>{"holmvik-vantrel-app#1"});
  EXPECT_EQ(m->ActiveInstances(), 1u);
  // The factory saw the call's settings.
  EXPECT_EQ(factory.seen[0].jsonData, R"({"vantrelDomain":"example.test"})");
}

TEST_F(InstanceManagerTest, SeparateInstancePerOrgAndTenant) {
  auto m = Make();
  auto org1 = MustGet(*m, AppContext(1));
  auto org2 = MustGet(*m, AppContext(2));
  auto tenant = MustGet(*m, AppContext(1), CallWith("t1"));
  EXPECT_NE(org1, org2);
  EXPECT_NE(org1, tenant);
  EXPECT_NE(org2, tenant);
  EXPECT_EQ(m->ActiveInstances(), 3u);
  EXPECT_EQ(logs.KeysOf(kCreated),
            (std::vector<std::string>{"holmvik-vantrel-app#1", "holmvik-vantrel-app#2",
                                      "t1#holmvik-vantrel-app#1"}));
  // Each is reused under its own key.
  EXPECT_EQ(MustGet(*m, AppContext(1)), org1);
  EXPECT_EQ(MustGet(*m, AppContext(1), CallWith("t1")), tenant);
  EXPECT_EQ(factory.Count(), 3u);
}

TEST_F(InstanceManagerTest, LogsGoThroughTheCallLogger) {
  auto m = Make();
  MustGet(*m, AppContext(1, 100));
  MustGet(*m, AppContext(1, 200));
  for (auto msg : {kCreated, kSettingsChanged}) {
    for (const auto& line : logs.WithMessage(msg)) {
      EXPECT_EQ(line.at("@level").as_string(), "debug");
      EXPECT_EQ(line.at("uname").as_string(), "tester") << msg;
    }
  }
}

TEST_F(InstanceManagerTest, SavedSettingsReplaceInstanceAndDisposeOldAfterDelay) {
  auto m = Make();
  auto old = MustGet(*m, AppContext(1, 100));
  auto oldFake = factory.built[0];

  auto fresh = MustGet(*m, AppContext(1, 200));
  ASSERT_NE(fresh, old);
  EXPECT_EQ(factory.built[1]->builtFromMS, 200);
  EXPECT_EQ(logs.KeysOf(kSettingsChanged), std::vector<std::string>{"holmvik-vantrel-app#1"});
  EXPECT_EQ(logs.KeysOf(kCreated).size(), 2u);
  EXPECT_TRUE(logs.WithMessage(kConfigChanged).empty());
  EXPECT_EQ(MustGet(*m, AppContext(1, 200)), fresh);
  EXPECT_EQ(m->ActiveInstances(), 1u);

  // Still usable by calls that hold it, and not disposed before the delay.
  clock->Advance(seconds(4));
  m->RunDueTimersForTesting();
  EXPECT_EQ(oldFake->disposed, 0);
  clock->Advance(seconds(1));
  m->RunDueTimersForTesting();
  EXPECT_EQ(oldFake->disposed, 1);
  EXPECT_EQ(factory.built[1]->disposed, 0);
  EXPECT_EQ(m->PendingTimersForTesting(), 0u);
}

TEST_F(InstanceManagerTest, ConfigChangeLogsSortedDiff) {
  auto m = Make();
  MustGet(*m, AppContext(1, 100, {{"GF_C", "3"}, {"GF_A", "1"}, {"GF_B", "2"}}));
  MustGet(*m, AppContext(1, 100, {{"GF_D", "5"}, {"GF_C", "4"}, {"GF_B", "2"}}));

  EXPECT_TRUE(logs.WithMessage(kSettingsChanged).empty());
  const auto lines = logs.WithMessage(kConfigChanged);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("key").as_string(), "holmvik-vantrel-app#1");
  EXPECT_EQ(boost::json::serialize(lines[0].at("diff")), R"(["GF_A","GF_C","GF_D"])");
  EXPECT_EQ(factory.Count(), 2u);
}

TEST_F(InstanceManagerTest, BothCausesAreLoggedWhenBothChanged) {
  auto m = Make();
  MustGet(*m, AppContext(1, 100, {{"GF_A", "1"}}));
  MustGet(*m, AppContext(1, 200, {}));
  EXPECT_EQ(logs.WithMessage(kSettingsChanged).size(), 1u);
  EXPECT_EQ(logs.WithMessage(kConfigChanged).size(), 1u);
}

TEST_F(InstanceManagerTest, MissingSettingsFailWithoutBuilding) {
  auto m = Make();
  auto pc = AppContext(1);
  pc.appInstanceSettings.reset();
  auto r = m->Get(CallWith(), pc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "app instance settings cannot be nil");
  EXPECT_EQ(factory.Count(), 0u);
  EXPECT_TRUE(logs.WithMessage(kCreated).empty());
}

TEST_F(InstanceManagerTest, FailingFactoryIsRetriedEveryCallAndNeverStored) {
  const Error boom = Error::New("read settings: bad json");
  bool fail = true;
  int calls = 0;
  CachingInstanceManager m(
      [&](const backend::CallContext&, const backend::AppInstanceSettings&)
          -> Result<std::shared_ptr<backend::Instance>> {
        ++calls;
        if (fail) return boom;
        return std::shared_ptr<backend::Instance>(std::make_shared<FakeInstance>());
      },
      Options{.clock = clock});

  for (int i = 0; i < 3; ++i) {
    auto r = m.Get(CallWith(), AppContext(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), boom);  // the very same error, not a copy of its text
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(logs.KeysOf(kCreated).size(), 3u);
  EXPECT_EQ(m.ActiveInstances(), 0u);

  fail = false;
  auto r = m.Get(CallWith(), AppContext(1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(m.Get(CallWith(), AppContext(1)).value(), r.value());
  EXPECT_EQ(calls, 4);
}

TEST_F(InstanceManagerTest, StaleInstanceIsDisposedOnceEvenWhileRebuildingFails) {
  bool fail = false;
  std::vector<std::shared_ptr<FakeInstance>> built;
  CachingInstanceManager m(
      [&](const backend::CallContext&, const backend::AppInstanceSettings&)
          -> Result<std::shared_ptr<backend::Instance>> {
        if (fail) return Error::New("no");
        built.push_back(std::make_shared<FakeInstance>());
        return std::shared_ptr<backend::Instance>(built.back());
      },
      Options{.clock = clock});
  ASSERT_TRUE(m.Get(CallWith(), AppContext(1, 100)).ok());

  fail = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.Get(CallWith(), AppContext(1, 200)).ok());
  // The stale instance is out of service after the first attempt, so a
  // call still carrying the old settings time does not get it back.
  EXPECT_FALSE(m.Get(CallWith(), AppContext(1, 100)).ok());
  EXPECT_EQ(logs.WithMessage(kSettingsChanged).size(), 1u);

  clock->Advance(seconds(5));
  m.RunDueTimersForTesting();
  EXPECT_EQ(built[0]->disposed, 1);
}

TEST_F(InstanceManagerTest, FactoryReturningNoInstanceIsAnError) {
  CachingInstanceManager m(
      [](const backend::CallContext&, const backend::AppInstanceSettings&)
          -> Result<std::shared_ptr<backend::Instance>> { return std::shared_ptr<backend::Instance>(); },
      Options{.clock = clock});
  auto r = m.Get(CallWith(), AppContext(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(m.ActiveInstances(), 0u);
}

TEST_F(InstanceManagerTest, OneBuildPerKeyAtATimeWhileOtherKeysGoOn) {
  std::latch org1Entered(1);
  std::latch releaseOrg1(1);
  std::atomic<int> org1Builds{0}, org1Running{0}, org1MaxRunning{0};
  std::atomic<int> otherBuilds{0};
  CachingInstanceManager m(
      [&](const backend::CallContext&, const backend::AppInstanceSettings& s)
          -> Result<std::shared_ptr<backend::Instance>> {
        if (s.jsonData == "org1") {
          const int running = ++org1Running;
          int seen = org1MaxRunning.load();
          while (running > seen && !org1MaxRunning.compare_exchange_weak(seen, running)) {
          }
          if (org1Builds++ == 0) {
            org1Entered.count_down();
            releaseOrg1.wait();
          }
          --org1Running;
        } else {
          ++otherBuilds;
        }
        return std::shared_ptr<backend::Instance>(std::make_shared<FakeInstance>());
      },
      Options{.clock = clock});
  auto pcFor = [](int64_t org) {
    auto pc = AppContext(org);
    pc.appInstanceSettings->jsonData = org == 1 ? "org1" : "other";
    return pc;
  };
  // An existing instance of another key, to be looked up during the build.
  auto org3 = MustGet(m, pcFor(3));

  constexpr int kWaiters = 6;
  std::vector<std::shared_ptr<backend::Instance>> got(kWaiters + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[0] = m.Get(CallWith(), pcFor(1)).value(); });
  org1Entered.wait();
  for (int i = 1; i <= kWaiters; ++i) {
    threads.emplace_back([&, i] { got[i] = m.Get(CallWith(), pcFor(1)).value(); });
  }
  // While org 1 is being built, other keys are built and found.
  EXPECT_TRUE(m.Get(CallWith(), pcFor(2)).ok());
  EXPECT_EQ(m.Get(CallWith(), pcFor(3)).value(), org3);
  EXPECT_EQ(otherBuilds, 2);
  EXPECT_EQ(org1Builds, 1);

  releaseOrg1.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(org1Builds, 1);
  EXPECT_EQ(org1MaxRunning, 1);
  for (const auto& inst : got) EXPECT_EQ(inst, got[0]);
  EXPECT_EQ(m.ActiveInstances(), 3u);
}

TEST_F(InstanceManagerTest, ConcurrentCallsAcrossSettingsChangesDisposeEachReplacedInstanceOnce) {
  auto m = Make();
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Two orgs; org 1's settings are saved again every 50 rounds.
        auto pc = AppContext(1 + (i + t) % 2, 100 + (i / 50) * (((i + t) % 2) == 0));
        auto r = m->Get(CallWith(), pc);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(static_cast<FakeInstance&>(*r.value()).builtFromMS,
                  pc.appInstanceSettings->lastUpdatedMS);
      }
    });
  }
  for (auto& t : threads) t.join();
  clock->Advance(seconds(5));
  m->RunDueTimersForTesting();

  std::lock_guard lk(factory.mu);
  int disposed = 0;
  for (const auto& inst : factory.built) {
    EXPECT_LE(inst->disposed, 1);
    disposed += inst->disposed;
  }
  // Everything built but the two live instances has been disposed.
  EXPECT_EQ(disposed, int(factory.built.size()) - 2);
  EXPECT_EQ(m->ActiveInstances(), 2u);
}

TEST_F(InstanceManagerTest, DestructionDropsPendingDisposals) {
  auto m = Make();
  MustGet(*m, AppContext(1, 100));
  MustGet(*m, AppContext(1, 200));
  auto old = factory.built[0];
  EXPECT_EQ(m->PendingTimersForTesting(), 1u);
  m.reset();
  EXPECT_EQ(old->disposed, 0);
  EXPECT_EQ(old.use_count(), 2);  // ours and the factory's list: the manager let go
}

class TtlInstanceManagerTest : public InstanceManagerTest {
 protected:
  std::unique_ptr<CachingInstanceManager> MakeTtl() {
    return Make(Options{.ttlIdle = seconds(3600), .clock = clock});
  }
  // A call from a host that has the expiring cache on.
  static backend::PluginContext TtlContext(int64_t orgId, int64_t lastUpdatedMS = 100) {
    return AppContext(orgId, lastUpdatedMS,
                      {{"GF_INSTANCE_FEATURE_TOGGLES_ENABLE", "a, ttlPluginInstanceManager"}});
  }
};

TEST_F(TtlInstanceManagerTest, IdleInstanceIsEvictedByTimerAndDisposedAtOnce) {
  auto m = MakeTtl();
  MustGet(*m, TtlContext(1));
  auto first = factory.built[0];

  clock->Advance(seconds(3000));
  MustGet(*m, TtlContext(1));  // used: the idle hour starts again
  clock->Advance(seconds(3000));
  m->RunDueTimersForTesting();
  EXPECT_EQ(first->disposed, 0);
  EXPECT_EQ(m->ActiveInstances(), 1u);

  clock->Advance(seconds(600));
  m->RunDueTimersForTesting();
  EXPECT_EQ(first->disposed, 1);
  EXPECT_EQ(m->ActiveInstances(), 0u);
  EXPECT_EQ(logs.KeysOf(kEvicted), std::vector<std::string>{"holmvik-vantrel-app#1"});

  MustGet(*m, TtlContext(1));
  EXPECT_EQ(factory.Count(), 2u);
}

TEST_F(TtlInstanceManagerTest, IdleInstanceFoundOnLookupIsReplaced) {
  auto m = MakeTtl();
  auto old = MustGet(*m, TtlContext(1));
  clock->Advance(seconds(3600));  // no timer run: the lookup notices by itself
  auto fresh = MustGet(*m, TtlContext(1));
  EXPECT_NE(fresh, old);
  EXPECT_EQ(factory.built[0]->disposed, 1);
  const auto evicted = logs.WithMessage(kEvicted);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].at("uname").as_string(), "tester");
  // The stale idle check of the old instance leaves the new one alone.
  m->RunDueTimersForTesting();
  EXPECT_EQ(m->ActiveInstances(), 1u);
  EXPECT_EQ(factory.built[1]->disposed, 0);
}

TEST_F(TtlInstanceManagerTest, ReplacedInstanceIsDisposedAtOnce) {
  auto m = MakeTtl();
  MustGet(*m, TtlContext(1, 100));
  MustGet(*m, TtlContext(1, 200));
  EXPECT_EQ(factory.built[0]->disposed, 1);
  EXPECT_EQ(factory.built[1]->disposed, 0);
  EXPECT_EQ(logs.WithMessage(kSettingsChanged).size(), 1u);
  EXPECT_EQ(logs.KeysOf(kEvicted), std::vector<std::string>{"holmvik-vantrel-app#1"});
}

TEST_F(TtlInstanceManagerTest, ToggleIsReadPerCall) {
  auto m = MakeTtl();
  // Without the toggle: a replaced instance waits for the delay.
  MustGet(*m, AppContext(1, 100));
  MustGet(*m, AppContext(1, 200));
  EXPECT_EQ(factory.built[0]->disposed, 0);
  EXPECT_EQ(m->PendingTimersForTesting(), 1u);
  // A call with the toggle (a configuration change too) replaces the
  // instance and disposes of it at once.
  MustGet(*m, TtlContext(1, 200));
  EXPECT_EQ(factory.built[1]->disposed, 1);
  EXPECT_EQ(logs.KeysOf(kEvicted), std::vector<std::string>{"holmvik-vantrel-app#1"});
  // ...and a call without it again goes back to the delayed disposal.
  MustGet(*m, AppContext(1, 200));
  EXPECT_EQ(factory.built[2]->disposed, 0);
  EXPECT_EQ(logs.KeysOf(kEvicted).size(), 1u);
  clock->Advance(seconds(5));
  m->RunDueTimersForTesting();
  EXPECT_EQ(factory.built[0]->disposed, 1);
  EXPECT_EQ(factory.built[2]->disposed, 1);
  EXPECT_EQ(factory.built[3]->disposed, 0);
}

TEST_F(InstanceManagerTest, WithoutTtlIdleInstancesStay) {
  auto m = Make();
  MustGet(*m, AppContext(1));
  clock->Advance(seconds(24 * 3600));
  m->RunDueTimersForTesting();
  MustGet(*m, AppContext(1));
  EXPECT_EQ(factory.Count(), 1u);
  EXPECT_EQ(factory.built[0]->disposed, 0);
}

TEST(NewInstanceManager, BuildsWorkingManagerWithRealClock) {
  int calls = 0;
  auto m = NewInstanceManager(
      [&](const backend::CallContext&, const backend::AppInstanceSettings&)
          -> Result<std::shared_ptr<backend::Instance>> {
        ++calls;
        return std::shared_ptr<backend::Instance>(std::make_shared<FakeInstance>());
      },
      Options{});
  auto a = m->Get(CallWith(), AppContext(1));
  auto b = m->Get(CallWith(), AppContext(1));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace sdk::instancemgr
