#include <gtest/gtest.h>

#include "sdk/instancemgr/instance_key.h"
#include "sdk/instancemgr/instance_manager.h"
#include "sdk/instancemgr/staleness.h"
#include "test_support.h"

namespace sdk::instancemgr {
namespace {

TEST(InstanceKey, FormsPluginOrgAndTenant) {
  struct Case {
    std::string tenant;
    std::string pluginId;
    int64_t orgId;
    std::string want;
  };
  const Case cases[] = {
      {"", "holmvik-vantrel-app", 1, "holmvik-vantrel-app#1"},
      {"", "holmvik-vantrel-app", 0, "holmvik-vantrel-app#0"},
      {"", "holmvik-vantrel-app", -7, "holmvik-vantrel-app#-7"},
      {"", "holmvik-vantrel-app", 9223372036854775807, "holmvik-vantrel-app#9223372036854775807"},
      {"stack-42", "holmvik-vantrel-app", 1, "stack-42#holmvik-vantrel-app#1"},
      {"", "", 3, "#3"},
  };
  for (const auto& c : cases) {
    backend::CallContext ctx;
    ctx.tenantId = c.tenant;
    backend::PluginContext pc;
    pc.pluginId = c.pluginId;
    pc.orgId = c.orgId;
    EXPECT_EQ(InstanceKey(ctx, pc), c.want);
  }
}

TEST(InstanceKey, ReusedBufferIsReplacedNotAppended) {
  std::string buf = "left over from an earlier, much longer key";
  backend::CallContext ctx;
  backend::PluginContext pc;
  pc.pluginId = "p";
  pc.orgId = 12;
  FormatInstanceKey(buf, ctx, pc);
  EXPECT_EQ(buf, "p#12");
}

TEST(ConfigDiff, ListsAddedRemovedAndChangedKeysSorted) {
  struct Case {
    GrafanaConfig stored, current;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{{"a", "1"}}, {{"a", "1"}}, {}},
      {{}, {{"b", "1"}, {"a", "2"}}, {"a", "b"}},
      {{{"z", "1"}, {"a", "1"}}, {}, {"a", "z"}},
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"b", "2"}, {"c", "4"}, {"d", "5"}}, {"a", "c", "d"}},
      {{{"k", ""}}, {{"k", " "}}, {"k"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigDiff(c.stored, c.current), c.want);
}

TEST(Staleness, OnlySettingsTimeAndConfigCount) {
  const BuiltFrom stored{100, {{"GF_X", "1"}}};
  EXPECT_FALSE(CheckStaleness(stored, 100, {{"GF_X", "1"}}).stale());
  EXPECT_FALSE(IsStale(stored, 100, {{"GF_X", "1"}}));

  auto s = CheckStaleness(stored, 101, {{"GF_X", "1"}});
  EXPECT_TRUE(s.settingsChanged);
  EXPECT_FALSE(s.configChanged);
  EXPECT_TRUE(IsStale(stored, 101, {{"GF_X", "1"}}));

  s = CheckStaleness(stored, 100, {{"GF_X", "2"}});
  EXPECT_FALSE(s.settingsChanged);
  EXPECT_TRUE(s.configChanged);
  EXPECT_EQ(s.configDiff, std::vector<std::string>{"GF_X"});
  EXPECT_TRUE(IsStale(stored, 100, {}));
}

TEST(TtlToggle, FindsTrimmedEntry) {
  struct Case {
    std::string toggles;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"ttlPluginInstanceManager", true},
      {"a,ttlPluginInstanceManager,b", true},
      {" a , ttlPluginInstanceManager ", true},
      {"a,\tttlPluginInstanceManager\t", true},
      {"ttlPluginInstanceManagerX", false},
      {"xttlPluginInstanceManager", false},
      {"ttlplugininstancemanager", false},
      {"a,b", false},
      {",,", false},
      {"ttlPlugin InstanceManager", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TtlToggleEnabled(c.toggles), c.want) << c.toggles;
}

}  // namespace
}  // namespace sdk::instancemgr
