#include "tools/check/provisioning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

constexpr char kId[] = "holmvik-vantrel-app";
constexpr char kFile[] = "/etc/prov/app.yaml";
// Stands in every secret below: it must never be shown.
constexpr char kCanary[] = "C4n4ry";

check::Sources FakeSources(std::map<std::string, std::string> vars,
                           std::map<std::string, std::string> files = {}) {
  check::Sources s;
  s.env = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  s.readFile = [files](const std::string& path) -> sdk::Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return sdk::Error::New("No such file or directory");
    return it->second;
  };
  s.hostname = [] { return std::string("host-1"); };
  return s;
}

TEST(Expand, AsTheHostExpandsProvisioningValues) {
  auto sources = FakeSources({{"A", "x"},
                              {"LONG_NAME1", "y"},
                              {"EMPTY", ""},
                              {"NAMED", "$A"},
                              {"NAMES_FILE", "$__file{/f}"}},
                             {{"/f", "\n file text \t\n"}, {"/g", "p$A"}});
  struct Case {
    const char* in;
    const char* out;
    std::vector<std::string> unset = {};
  } cases[] = {
      {"plain", "plain"},
      {"$A", "x"},
      {"${A}", "x"},
      {"a$A-b", "ax-b"},
      {"$LONG_NAME1.z", "y.z"},
      {"${A}${A}", "xx"},
      {"$$A", "$A"},
      {"p$$w", "p$w"},
      {"$$$A", "$x"},
      {"$$$$", "$$"},
      {"$EMPTY", ""},
      {"cost $", "cost $"},
      {"$ x", "$ x"},
      // A shell's one-character names, and broken braces, as the host reads them.
      {"$-x", "x", {"-"}},
      {"$1x", "x", {"1"}},
      {"${", ""},
      {"${}", ""},
      {"${A", "A"},
      {"pa$word-Hunter2", "pa-Hunter2", {"word"}},
      {"pre-${NOPE}", "pre-", {"NOPE"}},
      {"$NOPE$NOPE", "", {"NOPE"}},
      // The expanders.
      {"$__env{A}", "x"},
      {"$__env{NOPE}", "", {"NOPE"}},
      {"$__file{/f}", "file text"},
      {"$__file{/g}", "px"},  // a file's text is expanded again
      {"${NAMED}", "x"},      // so is a value from ${...}
      {"$NAMED", "$A"},       // but not one from $NAME
      {"${NAMES_FILE}", "file text"},
      {"$__vault{k}", "{k}", {"__vault"}},
      {"${HOSTNAME}", "host-1"},
      {"$HOSTNAME", "", {"HOSTNAME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto e = check::Expand(c.in, sources);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value, c.out);
    EXPECT_EQ(e.unset, c.unset);
  }
  auto missing = check::Expand("a$__file{/nope}b", sources);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.unreadableFile, "/nope");
  EXPECT_EQ(missing.fileError, "No such file or directory");
}

TEST(Expand, ReadsFilesOfTheMachine) {
  char tmpl[] = "/tmp/vantrel-expand-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/secret") << "s3cret-text\n";
  auto sources = check::ProcessSources();
  auto e = check::Expand("$__file{" + dir + "/secret}", sources);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value, "s3cret-text");
  auto folder = check::Expand("$__file{" + dir + "}", sources);
  EXPECT_FALSE(folder.ok());
  auto absent = check::Expand("$__file{" + dir + "/absent}", sources);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.fileError, "No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(Provisioning, ReadsTheEntryAsTheHostPassesIt) {
  auto app = check::ReadProvisioningText(R"(apiVersion: 1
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
      list: [1, "$DOMAIN", {a: b}]
    secureJsonData:
      vantrelSecret: $SECRET
)",
                                         kFile, kId,
                                         FakeSources({{"DOMAIN", "example.test"}, {"SECRET", "s3cr3t"}}));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app->orgId, 2);
  EXPECT_FALSE(app->disabled);
  EXPECT_EQ(app->jsonData,
            R"({"vantrelDomain":"example.test","vantrelClientId":"client-$1","retries":3,)"
            R"("ratio":5E-1,"quoted":"42","flag":true,"nothing":null,)"
            R"("list":[1,"example.test",{"a":"b"}]})");
  EXPECT_EQ(app->secureJsonData, (std::map<std::string, std::string>{{"vantrelSecret", "s3cr3t"}}));
  EXPECT_FALSE(check::CheckVantrelSettings(*app));
}

TEST(Provisioning, ChoosesTheEntryOfTheGivenOrganisation) {
  const char* text = R"(apps:
  - {type: holmvik-vantrel-app, jsonData: {vantrelDomain: one.test}}
  - {type: holmvik-vantrel-app, org_id: 3, jsonData: {vantrelDomain: three.test}}
)";
  auto first = check::ReadProvisioningText(text, kFile, kId, FakeSources({}));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->orgId, 1);
  EXPECT_EQ(first->jsonData, R"({"vantrelDomain":"one.test"})");
  auto third = check::ReadProvisioningText(text, kFile, kId, FakeSources({}), 3);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->jsonData, R"({"vantrelDomain":"three.test"})");
  EXPECT_EQ(third->where, std::string(kFile) + ": apps[1]");
}

// Each file below holds the canary in a secret (literally, or through the
// variable, file or merge it names). The outcome is either settings that
// pass (`expected` empty) or one line naming the file, the setting and its
// line; warnings and notes are lines too. The canary shows in none of them.
TEST(Provisioning, TableOfFilesWithTheirOneLineOutcome) {
  const std::string head = "apps:\n  - type: holmvik-vantrel-app\n";
  const std::string domain = "    jsonData: {vantrelDomain: example.test, vantrelClientId: c}\n";
  const std::string c = kCanary;
  auto sources = FakeSources({{"VANTREL_SECRET", c + "-from-env"},
                              {"DOMAIN", "example.test"},
                              {"BAD_BYTES", "caf\xc3("},
                              {"FILE_REF", "$__file{/run/none}"},
                              {"DOLLAR", "id-$HIDDEN_PART"}},
                             {{"/run/secrets/vantrel", "  " + c + "-from-file\n"},
                              {"/run/secrets/dollar", c + "$word-tail"},
                              {"/etc/client-id", "id-$hidden-tail"}});
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // after "<file>: "; empty: accepted
    std::vector<std::string> notes = {};
    std::string secret = {};  // vantrelSecret when accepted
    std::optional<int64_t> org = std::nullopt;
  } cases[] = {
      // Variables and expanders inside secrets: the value as the host makes
      // it, warnings that name neither the variable nor the text.
      {"a $ inside a secret", head + domain + "    secureJsonData: {vantrelSecret: " + c +
                                      "$word-Hunter2}\n",
       "",
       {"apps[0].secureJsonData.vantrelSecret, line 4: warning: refers to a variable that is "
        "not set, which counts as empty (a \"$\" in a secret is written \"$$\"; the value is "
        "not shown)"},
       c + "-Hunter2"},
      {"$$ inside a secret", head + domain + "    secureJsonData: {vantrelSecret: " + c + "$$word}\n",
       "", {}, c + "$word"},
      {"secret from $__env", head + domain + "    secureJsonData:\n"
                                             "      vantrelSecret: $__env{VANTREL_SECRET}\n",
       "", {}, c + "-from-env"},
      {"secret from $__file", head + domain + "    secureJsonData:\n"
                                              "      vantrelSecret: $__file{/run/secrets/vantrel}\n",
       "", {}, c + "-from-file"},
      {"a file whose secret holds a $", head + domain +
                                             "    secureJsonData:\n"
                                             "      vantrelSecret: $__file{/run/secrets/dollar}\n",
       "",
       {"apps[0].secureJsonData.vantrelSecret, line 5: warning: refers to a variable that is "
        "not set, which counts as empty (a \"$\" in a secret is written \"$$\"; the value is "
        "not shown)"},
       c + "-tail"},
      {"a secret's file missing", head + domain + "    secureJsonData:\n      vantrelSecret: " +
                                      "$__file{/run/" + c + "}\n",
       "apps[0].secureJsonData.vantrelSecret, line 5: a file it names cannot be read: No such "
       "file or directory"},
      {"secret variable not set", head + domain + "    secureJsonData: {vantrelSecret: $" + c + "}\n",
       "apps[0]: missing settings: jsonData.vantrelClientId with secureJsonData.vantrelSecret, "
       "or jsonData.vantrelUsername with secureJsonData.vantrelPassword",
       {"apps[0].secureJsonData.vantrelSecret, line 4: warning: refers to a variable that is "
        "not set, which counts as empty (a \"$\" in a secret is written \"$$\"; the value is "
        "not shown)"}},
      // YAML mistakes inside a secret: where, never the character.
      {"bad escape in a secret", head + domain + "    secureJsonData: {vantrelSecret: \"" + c +
                                     "\\q\"}\n",
       "line 4, column 46: unknown escape character"},
      {"bad unicode escape in a secret", head + domain + "    secureJsonData: {vantrelSecret: \"" +
                                             c + "\\UFFFFFFFF\"}\n",
       "line 4, column 54: invalid unicode"},
      {"secret not a single value", head + domain + "    secureJsonData: {vantrelSecret: [" + c +
                                        "]}\n",
       "apps[0].secureJsonData.vantrelSecret, line 4: not a single value"},
      {"secret written twice", head + domain + "    secureJsonData:\n      vantrelSecret: a\n" +
                                   "      vantrelSecret: " + c + "\n",
       "apps[0].secureJsonData.vantrelSecret, line 6: the key is written twice (first, line 5)"},
      // Bytes that are not UTF-8: refused before any call, by key.
      {"secret not UTF-8", head + domain + "    secureJsonData: {vantrelSecret: " + c + "\xff}\n",
       "apps[0].secureJsonData.vantrelSecret, line 4: not UTF-8 text (settings reach the plugin "
       "as UTF-8)"},
      {"setting not UTF-8 from a variable",
       head + "    jsonData: {vantrelDomain: example.test, vantrelClientId: $BAD_BYTES}\n" +
           "    secureJsonData: {vantrelSecret: " + c + "}\n",
       "apps[0].jsonData.vantrelClientId, line 3: not UTF-8 text (settings reach the plugin as "
       "UTF-8)"},
      {"key not UTF-8", head + domain + "    secureJsonData: {\"s\xe9\": " + c + "}\n",
       "apps[0].secureJsonData.s\\xe9, line 4: the key is not UTF-8 text"},
      {"not UTF-8 in a comment", head + domain + "    secureJsonData: {vantrelSecret: " + c +
                                     "} # caf\xe9\n",
       "line 4: not UTF-8 text (Grafana refuses such a file)"},
      // Plain settings: variables and files are named.
      {"plain variable not set", head + "    jsonData: {vantrelDomain: \"${NO_DOMAIN}\"}\n",
       "apps[0]: missing setting jsonData.vantrelDomain",
       {"apps[0].jsonData.vantrelDomain, line 3: warning: variable NO_DOMAIN is not set; it "
        "counts as empty"}},
      {"plain variable named by a file's text",
       head + "    jsonData: {vantrelDomain: example.test, vantrelClientId: "
              "\"$__file{/etc/client-id}$NO_ID\"}\n" +
           "    secureJsonData: {vantrelSecret: " + c + "}\n",
       "",
       {"apps[0].jsonData.vantrelClientId, line 3: warning: variables NO_ID and others named by "
        "another variable's or a file's text are not set; they count as empty"},
       c},
      {"plain variable named by a variable's text",
       head + "    jsonData: {vantrelDomain: example.test, vantrelClientId: \"${DOLLAR}\"}\n" +
           "    secureJsonData: {vantrelSecret: " + c + "}\n",
       "",
       {"apps[0].jsonData.vantrelClientId, line 3: warning: a variable named by another "
        "variable's or a file's text is not set; it counts as empty"},
       c},
      {"number beyond a double",
       head + "    jsonData: {vantrelDomain: example.test, vantrelClientId: c, limit: 2E400}\n" +
           "    secureJsonData: {vantrelSecret: " + c + "}\n",
       "apps[0].jsonData.limit, line 3: a number too large to store (write it in quotes to keep "
       "it as text)"},
      {"plain file missing", head + "    jsonData:\n      vantrelDomain: $__file{/etc/domain}\n",
       "apps[0].jsonData.vantrelDomain, line 4: $__file{/etc/domain} cannot be read: No such file "
       "or directory"},
      {"plain file named by a variable", head + "    jsonData: {vantrelDomain: \"${FILE_REF}\"}\n",
       "apps[0].jsonData.vantrelDomain, line 3: a file named through a variable cannot be read: "
       "No such file or directory"},
      // Files that list other apps.
      {"other apps skipped",
       "apps:\n  - type: other-app\n    secureJsonData: {token: $OTHER_TOKEN}\n" + head.substr(6) +
           domain + "    secureJsonData: {vantrelSecret: " + c + "}\n",
       "", {"apps[0], line 2: type \"other-app\" is another app: skipped (Grafana refuses the file "
            "unless that plugin is installed too)"},
       c},
      {"only other apps", "apps:\n  - type: other-app\n",
       "no apps entry for holmvik-vantrel-app (the file has entries only for other apps)",
       {"apps[0], line 2: type \"other-app\" is another app: skipped (Grafana refuses the file "
        "unless that plugin is installed too)"}},
      // Merge keys, as the host applies them: written keys win, then the
      // merged mappings in order.
      {"merged settings",
       "base: &base\n  type: holmvik-vantrel-app\n  jsonData: {vantrelClientId: from-base}\n"
       "secrets: &secrets {vantrelSecret: " + c + "}\n"
       "domain: &domain {vantrelDomain: example.test, vantrelClientId: from-domain}\n"
       "apps:\n  - <<: *base\n    jsonData:\n      <<: [*domain, {vantrelUsername: u}]\n"
       "    secureJsonData:\n      <<: *secrets\n",
       "", {}, c},
      {"written key wins over a merged one",
       "s: &s {vantrelSecret: " + c + "-merged}\n" + head + domain +
           "    secureJsonData:\n      vantrelSecret: " + c + "-own\n      <<: *s\n",
       "", {}, c + "-own"},
      {"merge of a single value", "s: &s " + c + "\n" + head + domain +
                                      "    secureJsonData:\n      <<: *s\n",
       "apps[0].secureJsonData.<<, line 6: a merge key takes a mapping or a list of mappings "
       "(such as *common)"},
      {"merge cycle", "apps:\n  - &e\n    type: holmvik-vantrel-app\n    <<: *e\n",
       "apps[0].<<, line 4: an alias inside its own anchor (the value would never end)"},
      {"list cycle", head + "    jsonData: {a: &a [1, *a]}\n",
       "apps[0].jsonData.a[1], line 3: an alias inside its own anchor (the value would never "
       "end)"},
      // The entry's own fields.
      {"org_id 0 is organisation 1", head + "    org_id: 0\n" + domain +
                                         "    secureJsonData: {vantrelSecret: " + c + "}\n",
       "", {}, c},
      {"bad org", head + "    org_id: main\n" + domain, "apps[0].org_id, line 3: not an "
                                                       "organisation id (a whole number)"},
      {"disabled yes", head + "    disabled: yes\n" + domain,
       "apps[0].disabled, line 3: neither true nor false"},
      {"no entry for org", head + domain + "    secureJsonData: {vantrelSecret: " + c + "}\n",
       "no apps entry for holmvik-vantrel-app with org_id 4", {}, "", 4},
      {"not YAML", "apps:\n  - type: [unclosed\n",
       "line 3, column 1: end of sequence flow not found"},
      {"no apps", "apiVersion: 1\ndatasources: []\n",
       "no \"apps:\" list (app settings are provisioned as apps: entries)"},
      {"entry not a map", "apps:\n  - holmvik-vantrel-app\n",
       "apps[0], line 2: not a mapping of type, org_id, jsonData, ..."},
      {"no type", "apps:\n  - org_id: 1\n" + domain, "apps[0], line 2: no \"type\" (the plugin id)"},
      {"jsonData a list", head + "    jsonData: [a]\n",
       "apps[0].jsonData, line 3: not a mapping of settings"},
      {"half a pair",
       head + "    jsonData: {vantrelDomain: d, vantrelUsername: u, vantrelClientId: c}\n" +
           "    secureJsonData: {vantrelPassword: \"\", vantrelSecret: \"\"}\n",
       "apps[0]: missing settings: jsonData.vantrelClientId with secureJsonData.vantrelSecret, "
       "or jsonData.vantrelUsername with secureJsonData.vantrelPassword"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> notes;
    auto app = check::ReadProvisioningText(tc.text, kFile, kId, sources, tc.org, &notes);
    sdk::Error err = app.ok() ? check::CheckVantrelSettings(*app) : app.error();
    std::vector<std::string> lines = notes;
    if (err) lines.push_back(err.message());
    if (app.ok()) {
      for (const auto& [label, text] : check::DescribeSettings(*app)) lines.push_back(text);
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(kCanary), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    std::vector<std::string> expectedNotes;
    for (const auto& n : tc.notes) expectedNotes.push_back(std::string(kFile) + ": " + n);
    EXPECT_EQ(notes, expectedNotes);
    if (tc.expected.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(app->secureJsonData.at("vantrelSecret"), tc.secret);
    } else {
      ASSERT_TRUE(err) << "accepted";
      EXPECT_EQ(err.message(), std::string(kFile) + ": " + tc.expected);
    }
  }
}

TEST(Provisioning, MergedSettingsKeepTheWrittenOnesAndTheOrderOfMerges) {
  auto app = check::ReadProvisioningText(
      "d: &d {vantrelDomain: d.test, vantrelClientId: from-d}\n"
      "e: &e {vantrelClientId: from-e, extra: 1}\n"
      "apps:\n  - type: holmvik-vantrel-app\n    jsonData:\n      <<: [*d, *e]\n"
      "      extra: 2\n",
      kFile, kId, FakeSources({}));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app->jsonData, R"({"vantrelDomain":"d.test","vantrelClientId":"from-d","extra":2})");
}

TEST(Provisioning, AliasesThatMultiplyAreBounded) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", " : "") + "*" + char(c - 1);
    text += "]\n";
  }
  text += "apps:\n  - type: holmvik-vantrel-app\n    jsonData: {v: *h}\n";
  auto app = check::ReadProvisioningText(text, kFile, kId, FakeSources({}));
  ASSERT_FALSE(app.ok());
  EXPECT_TRUE(app.error().message().starts_with(std::string(kFile) + ": apps[0].jsonData.v["))
      << app.error().message();
  EXPECT_TRUE(app.error().message().ends_with(": more than 20000 values once aliases are repeated"))
      << app.error().message();
}

TEST(Provisioning, ReadsTheFileFromDisk) {
  char tmpl[] = "/tmp/vantrel-prov-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/app.yaml") << "apps:\n  - type: holmvik-vantrel-app\n";
  auto app = check::ReadProvisioning(dir + "/app.yaml", kId, FakeSources({}));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app->where, dir + "/app.yaml: apps[0]");
  for (const std::string& unreadable : {dir + "/absent.yaml", dir}) {
    auto r = check::ReadProvisioning(unreadable, kId, FakeSources({}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), unreadable + ": cannot read the file");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
