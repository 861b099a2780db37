// The stand-in host's settings API must follow the host's rules, or the
// browser test would pass pages that break on a real host.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/browser/host/settings_store.h"

namespace {

namespace json = boost::json;

browser_host::SettingsStore NewStore() {
  return browser_host::SettingsStore(json::parse(R"({"id":"holmvik-vantrel-app","name":"Vantrel"})").as_object());
}

TEST(StandInSettings, NothingStoredReadsAsTheHostsEmptyRow) {
  auto store = NewStore();
  json::object got = store.Get();
  EXPECT_EQ(got.at("enabled"), false);
  EXPECT_TRUE(got.at("jsonData").is_null());
  EXPECT_TRUE(got.at("secureJsonFields").as_object().empty());
  auto snap = store.Snapshot();
  EXPECT_EQ(snap.jsonData, "");
  EXPECT_EQ(snap.lastUpdatedMS, -6795364578871);
}

TEST(StandInSettings, PostReplacesPlainMembersAndMergesSecrets) {
  auto store = NewStore();
  ASSERT_FALSE(store.Post(R"({"enabled":true,"pinned":true,"jsonData":{"a":"1","b":"2"},
                              "secureJsonData":{"s1":"one","s2":"two"}})"));
  const int64_t first = store.Snapshot().lastUpdatedMS;

  // Left out: enabled and pinned become false, jsonData is replaced whole,
  // s1 is kept, s2 is cleared by "".
  ASSERT_FALSE(store.Post(R"({"jsonData":{"b":"3"},"secureJsonData":{"s2":""}})"));
  json::object got = store.Get();
  EXPECT_EQ(got.at("enabled"), false);
  EXPECT_EQ(got.at("pinned"), false);
  EXPECT_EQ(got.at("jsonData"), json::parse(R"({"b":"3"})"));
  EXPECT_EQ(got.at("secureJsonFields"), json::parse(R"({"s1":true})"));
  const std::string text = json::serialize(got);
  EXPECT_EQ(text.find("one"), std::string::npos) << "a secret in the GET answer";

  auto snap = store.Snapshot();
  EXPECT_EQ(snap.jsonData, R"({"b":"3"})");
  EXPECT_EQ(snap.secrets, (std::map<std::string, std::string>{{"s1", "one"}}));
  EXPECT_GT(snap.lastUpdatedMS, first);
}

TEST(StandInSettings, RefusesBodiesTheHostCannotBind) {
  auto store = NewStore();
  for (const char* body : {"", "[]", R"({"enabled":"yes"})", R"({"jsonData":[1]})",
                           R"({"secureJsonData":{"s":1}})"}) {
    EXPECT_TRUE(store.Post(body)) << body;
  }
  EXPECT_EQ(store.Snapshot().lastUpdatedMS, -6795364578871) << "a refused POST stored something";
}

}  // namespace
