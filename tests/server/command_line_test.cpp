#include "sdk/server/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "sdk/buildinfo/buildinfo.h"

namespace sdk::server {
namespace {

ParsedCommandLine Parse(std::vector<std::string> args, std::string* err = nullptr) {
  std::ostringstream e;
  auto parsed = ParseCommandLine("plugin", args, e);
  if (err) *err = e.str();
  return parsed;
}

TEST(CommandLineTest, AcceptsTheSwitchesWithOneOrTwoDashes) {
  struct Case {
    std::vector<std::string> args;
    bool buildInfo, version, standalone;
  } cases[] = {
      {{}, false, false, false},
      {{"-buildinfo"}, true, false, false},
      {{"--version"}, false, true, false},
      {{"-standalone", "--buildinfo"}, true, false, true},
      {{"-version=true"}, false, true, false},
      {{"-version=false"}, false, false, false},
      {{"-version", "rest", "-buildinfo"}, false, true, false},  // options end at "rest"
      {{"--", "-buildinfo"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_FALSE(p.exitCode.has_value());
    EXPECT_EQ(p.options.buildInfo, c.buildInfo);
    EXPECT_EQ(p.options.version, c.version);
    EXPECT_EQ(p.options.standalone, c.standalone);
  }
}

TEST(CommandLineTest, HelpAndErrorsPrintUsageWithTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* complaint;
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
      {{"---version"}, 2, "bad flag syntax"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto p = Parse(c.args, &err);
    ASSERT_TRUE(p.exitCode.has_value()) << c.args[0];
    EXPECT_EQ(*p.exitCode, c.exitCode) << c.args[0];
    EXPECT_NE(err.find(c.complaint), std::string::npos) << err;
    for (const char* help :
         {"print build info and exit", "print version and exit", "should this run standalone"}) {
      EXPECT_NE(err.find(help), std::string::npos) << err;
    }
  }
}

class InfoOptionsTest : public ::testing::Test {
 protected:
  void TearDown() override { buildinfo::OverrideForTesting(""); }
  int Run(bool buildInfo, bool version, bool standalone = false) {
    CommandLine opts;
    opts.buildInfo = buildInfo;
    opts.version = version;
    opts.standalone = standalone;
    out_.str("");
    err_.str("");
    auto code = RunInfoOptions(opts, out_, err_);
    return code.value_or(-1);
  }
  std::ostringstream out_, err_;
};

TEST_F(InfoOptionsTest, VersionWinsOverBuildInfo) {
  buildinfo::OverrideForTesting(R"({"time":1700000000000,"pluginID":"p-app","version":"1.1.8"})");
  EXPECT_EQ(Run(true, true), 0);
  EXPECT_EQ(out_.str(), "1.1.8\n");
  EXPECT_EQ(Run(true, false), 0);
  EXPECT_EQ(out_.str(), "{\"time\":1700000000000,\"pluginID\":\"p-app\",\"version\":\"1.1.8\"}\n");
  EXPECT_EQ(Run(false, false, true), -1);  // nothing to answer
}

TEST_F(InfoOptionsTest, MissingRecordFailsWithTimestampedError) {
  buildinfo::OverrideForTesting("");
  EXPECT_EQ(Run(false, true), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(std::regex_match(
      err_.str(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d get build info: build info was )"
                             R"(not set when this was compiled\n)")))
      << err_.str();
}

TEST_F(InfoOptionsTest, SbomSwitchWithoutAnEmbeddedListFails) {
  auto parsed = ParseCommandLine("plugin", std::vector<std::string>{"-sbom"}, err_);
  ASSERT_FALSE(parsed.exitCode.has_value()) << err_.str();
  EXPECT_TRUE(parsed.options.sbom);
  err_.str("");
  // These tests embed no bill of materials (the plugin's build does).
  EXPECT_EQ(RunInfoOptions(parsed.options, out_, err_), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(std::regex_match(
      err_.str(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d get bill of materials: )"
                             R"(not embedded when this was compiled\n)")))
      << err_.str();
  // "-buildinfo" and "-version" answer as before when given with it.
  buildinfo::OverrideForTesting(R"({"time":1700000000000,"pluginID":"p-app","version":"1.1.8"})");
  parsed.options.buildInfo = true;
  out_.str("");
  EXPECT_EQ(RunInfoOptions(parsed.options, out_, err_), 0);
  EXPECT_EQ(out_.str(), "{\"time\":1700000000000,\"pluginID\":\"p-app\",\"version\":\"1.1.8\"}\n");
}

}  // namespace
}  // namespace sdk::server
