#include "tools/check/provisioning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

constexpr char kId[] = "holmvik-vantrel-app";

check::LookupEnv Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class ProvisioningFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-prov-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/app.yaml";
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST(ExpandEnv, NamesDollarsAndBraces) {
  auto env = Env({{"A", "x"}, {"LONG_NAME1", "y"}, {"EMPTY", ""}});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},       {"$A", "x"},          {"${A}", "x"},  {"a$A-b", "ax-b"},
      {"$LONG_NAME1.z", "y.z"}, {"${A}${A}", "xx"},   {"$$A", "$A"},  {"p$$w", "p$w"},
      {"$EMPTY", ""},           {"cost $", "cost $"}, {"$-x", "$-x"}, {"${", "${"},
      {"${}", "${}"},
  };
  for (const auto& c : cases) {
    auto r = check::ExpandEnv(c.in, env);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  auto missing = check::ExpandEnv("pre-${NOPE}", env);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "environment variable NOPE is not set");
}

TEST_F(ProvisioningFile, ReadsTheEntryAsTheHostPassesIt) {
  auto path = Write(R"(apiVersion: 1
apps:
  - type: holmvik-vantrel-app
    org_id: 2
    disabled: false
    jsonData:
      vantrelDomain: ${DOMAIN}
      vantrelClientId: "client-$$1"
      retries: 3
      ratio: 0.5
      quoted: "42"
      flag: true
      nothing: ~
    secureJsonData:
      vantrelSecret: $SECRET
)");
  auto app =
      check::ReadProvisioning(path, kId, Env({{"DOMAIN", "example.test"}, {"SECRET", "s3cr3t"}}));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app->orgId, 2);
  EXPECT_FALSE(app->disabled);
  EXPECT_EQ(app->jsonData,
            R"({"vantrelDomain":"example.test","vantrelClientId":"client-$1","retries":3,)"
            R"("ratio":5E-1,"quoted":"42","flag":true,"nothing":null})");
  EXPECT_EQ(app->secureJsonData, (std::map<std::string, std::string>{{"vantrelSecret", "s3cr3t"}}));
  EXPECT_FALSE(check::CheckVantrelSettings(*app));
}

TEST_F(ProvisioningFile, ChoosesTheEntryOfTheGivenOrganisation) {
  auto path = Write(R"(apps:
  - {type: holmvik-vantrel-app, jsonData: {vantrelDomain: one.test}}
  - {type: holmvik-vantrel-app, org_id: 3, jsonData: {vantrelDomain: three.test}}
)");
  auto first = check::ReadProvisioning(path, kId, Env({}));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->orgId, 1);
  EXPECT_EQ(first->jsonData, R"({"vantrelDomain":"one.test"})");
  auto third = check::ReadProvisioning(path, kId, Env({}), 3);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->jsonData, R"({"vantrelDomain":"three.test"})");
  EXPECT_EQ(third->where, path + ": apps[1]");
}

// Every mistake gives one line that names the file, the place and what is
// wrong, and never a secret's value.
TEST_F(ProvisioningFile, EachMistakeGetsOneClearLine) {
  const std::string good =
      "    jsonData: {vantrelDomain: example.test, vantrelClientId: c}\n"
      "    secureJsonData: {vantrelSecret: sup3r-s3cret}\n";
  struct Case {
    const char* name;
    std::string text;      // empty: no file at all
    std::string expected;  // after "<file>: "
    std::optional<int64_t> org = std::nullopt;
  } cases[] = {
      {"no file", "", "cannot read the file"},
      {"not YAML", "apps:\n  - type: [unclosed\n",
       "line 3, column 1: end of sequence flow not found"},
      {"no apps", "apiVersion: 1\ndatasources: []\n",
       "no \"apps:\" list (app settings are provisioned as apps: entries)"},
      {"entry not a map", "apps:\n  - holmvik-vantrel-app\n",
       "apps[0]: not a mapping of type, org_id, jsonData, ..."},
      {"no type", "apps:\n  - org_id: 1\n" + good, "apps[0]: no \"type\" (the plugin id)"},
      {"unknown type", "apps:\n  - type: holmvik-vantrel-ap\n" + good,
       "apps[0]: unknown app type \"holmvik-vantrel-ap\" (this package is holmvik-vantrel-app)"},
      {"missing variable",
       "apps:\n  - type: holmvik-vantrel-app\n"
       "    secureJsonData: {vantrelSecret: $VANTREL_SECRET}\n",
       "apps[0].secureJsonData.vantrelSecret: environment variable VANTREL_SECRET is not set"},
      {"missing variable in jsonData",
       "apps:\n  - type: holmvik-vantrel-app\n"
       "    jsonData: {vantrelDomain: \"${DOMAIN}\"}\n",
       "apps[0].jsonData.vantrelDomain: environment variable DOMAIN is not set"},
      {"bad org", "apps:\n  - type: holmvik-vantrel-app\n    org_id: main\n" + good,
       "apps[0].org_id: \"main\" is not an organisation id"},
      {"no entry for org", "apps:\n  - type: holmvik-vantrel-app\n" + good,
       "no apps entry for holmvik-vantrel-app with org_id 4", 4},
      {"jsonData a list", "apps:\n  - type: holmvik-vantrel-app\n    jsonData: [a]\n",
       "apps[0].jsonData: not a mapping of settings"},
      {"no domain",
       "apps:\n  - type: holmvik-vantrel-app\n"
       "    jsonData: {vantrelClientId: c}\n    secureJsonData: {vantrelSecret: sup3r-s3cret}\n",
       "apps[0]: missing setting jsonData.vantrelDomain"},
      {"half a pair",
       "apps:\n  - type: holmvik-vantrel-app\n"
       "    jsonData: {vantrelDomain: d, vantrelUsername: u, vantrelClientId: c}\n"
       "    secureJsonData: {vantrelPassword: \"\", vantrelSecret: \"\"}\n",
       "apps[0]: missing settings: jsonData.vantrelClientId with secureJsonData.vantrelSecret, "
       "or jsonData.vantrelUsername with secureJsonData.vantrelPassword"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.text.empty() ? dir_ + "/absent.yaml" : Write(c.text);
    auto app = check::ReadProvisioning(path, kId, Env({}), c.org);
    sdk::Error err = app.ok() ? check::CheckVantrelSettings(*app) : app.error();
    ASSERT_TRUE(err) << "accepted";
    EXPECT_EQ(err.message(), path + ": " + c.expected);
    EXPECT_EQ(err.message().find('\n'), std::string::npos);
    EXPECT_EQ(err.message().find("sup3r-s3cret"), std::string::npos);
  }
}

}  // namespace
