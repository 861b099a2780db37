// Which executable of a package the check tool starts: the one for the
// machine it runs on, named as the host names platforms.
#include "tools/check/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/check/plugin_manifest.h"

namespace {

namespace fs = std::filesystem;

TEST(CheckPlatform, KernelMachineNamesGiveTheHostsPlatformNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "linux_amd64"}, {"aarch64", "linux_arm64"}, {"arm64", "linux_arm64"},
      {"armv7l", "linux_arm"},   {"armv6l", "linux_arm"},    {"armv8l", "linux_arm"},
      {"i686", "linux_386"},     {"i386", "linux_386"},      {"riscv64", ""},
      {"", ""},                  {"x86_64 ", ""},            {"ia64", ""},
  };
  for (const auto& [machine, platform] : cases) {
    EXPECT_EQ(check::PlatformOfMachine(machine), platform) << '"' << machine << '"';
  }
  EXPECT_EQ(check::MachinePlatform("fallback"), PLUGIN_PLATFORM);
}

class PackageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "plugin.json")
        << R"({"id":"holmvik-vantrel-app","type":"app","backend":true,)"
           R"("executable":"vantrel_plugin","info":{"version":"1.1.8"}})";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void AddExecutable(const std::string& name) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n";
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  fs::path dir_;
};

TEST_F(PackageFolder, PicksTheExecutableOfTheGivenPlatform) {
  AddExecutable("vantrel_plugin_linux_amd64");
  AddExecutable("vantrel_plugin_linux_arm64");
  for (const char* platform : {"linux_amd64", "linux_arm64"}) {
    auto m = check::ReadPluginManifest(dir_, platform);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->executablePath, (dir_ / ("vantrel_plugin_" + std::string(platform))).string());
  }
}

TEST_F(PackageFolder, APackageWithoutThisMachinesExecutableNamesTheOnesItHas) {
  AddExecutable("vantrel_plugin_linux_arm64");
  AddExecutable("vantrel_plugin_linux_arm");
  auto m = check::ReadPluginManifest(dir_, "linux_amd64");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            (dir_ / "vantrel_plugin_linux_amd64").string() +
                ": missing: the package has no executable for this machine (linux_amd64), only "
                "for linux_arm, linux_arm64");

  fs::remove(dir_ / "vantrel_plugin_linux_arm64");
  fs::remove(dir_ / "vantrel_plugin_linux_arm");
  m = check::ReadPluginManifest(dir_, "linux_amd64");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), (dir_ / "vantrel_plugin_linux_amd64").string() +
                                     ": missing (plugin.json names the executable "
                                     "\"vantrel_plugin\"; the host runs "
                                     "<executable>_linux_amd64)");
}

}  // namespace
