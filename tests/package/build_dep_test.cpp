// scripts/build-dep.sh names its cache folder by the versions of what a
// library is compiled against: an upgraded OpenSSL builds libcurl afresh,
// the same versions reuse the build. Run with stand-ins for apt-get, dpkg
// and cmake, so nothing is fetched or compiled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sdk/hostclient/plugin_process.h"

namespace {

namespace fs = std::filesystem;

void WriteScript(const fs::path& p, const std::string& text) {
  std::ofstream(p) << "#!/bin/bash\n" << text;
  fs::permissions(p, fs::perms::owner_all);
}

class BuildDepKey : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-build-dep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    // Versions from the environment; every file belongs to libc6-dev.
    WriteScript(dir_ / "bin/dpkg-query", R"sh(
if [[ $1 == -S ]]; then echo "libc6-dev:amd64: $2"; exit 0; fi
shift 2
for p in "$@"; do
  case $p in libssl-dev*) echo "$p $FAKE_SSL" ;; *) echo "$p 1.0-1" ;; esac
done
)sh");
    WriteScript(dir_ / "bin/apt-get", R"sh(
if [[ $2 == --print-uris ]]; then echo "'http://deb.invalid/$4_9.9-1.dsc' $4_9.9-1.dsc 1 SHA256:00"; exit 0; fi
mkdir -p "${3%%=*}-9.9"
)sh");
    WriteScript(dir_ / "bin/cmake", R"sh(
for a in "$@"; do case $a in -DCMAKE_INSTALL_PREFIX=*) echo "${a#*=}" >prefix ;; esac; done
if [[ $1 == --install ]]; then mkdir -p "$(cat prefix)"; fi
)sh");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The cache folder the script answers, and whether it built.
  std::pair<std::string, bool> Run(const std::string& name, const std::string& ssl) {
    sdk::hostclient::StartOptions o;
    o.executable = "/bin/bash";
    o.args = {BUILD_DEP_SCRIPT, name};
    o.cookie = false;
    o.env = {{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")},
             {"VANTREL_DEPS_CACHE", (dir_ / "cache").string()},
             {"FAKE_SSL", ssl}};
    auto r = sdk::hostclient::RunToExit(o, std::chrono::seconds(60));
    EXPECT_TRUE(r.ok() && r->exitStatus == 0) << (r.ok() ? r->err : r.error().message());
    if (!r.ok()) return {};
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {out.substr(out.rfind('\n') + 1), r->err.find("building") != std::string::npos};
  }

  fs::path dir_;
};

TEST_F(BuildDepKey, AnUpgradedLibraryBuildsAfreshTheSameVersionsReuse) {
  auto [old, built] = Run("curl", "3.0.19-1");
  EXPECT_TRUE(built);
  EXPECT_TRUE(fs::exists(old + "/.done")) << old;
  EXPECT_EQ(fs::path(old).filename().string().rfind("curl-9.9-1-", 0), 0u) << old;

  auto [upgraded, builtAgain] = Run("curl", "3.0.22-1");
  EXPECT_NE(upgraded, old) << "libcurl compiled against the older OpenSSL was reused";
  EXPECT_TRUE(builtAgain);

  auto [same, rebuilt] = Run("curl", "3.0.19-1");
  EXPECT_EQ(same, old);
  EXPECT_FALSE(rebuilt);

  // prometheus-cpp is not compiled against OpenSSL.
  auto [prom, _] = Run("prometheus-cpp", "3.0.19-1");
  auto [prom2, promRebuilt] = Run("prometheus-cpp", "3.0.22-1");
  EXPECT_EQ(prom2, prom);
  EXPECT_FALSE(promRebuilt);
}

}  // namespace
