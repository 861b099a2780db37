#include "sdk/server/standalone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sdk::server {
namespace {

namespace fs = std::filesystem;

TEST(StandaloneTest, AddressVariableName) {
  EXPECT_EQ(StandaloneAddressVariable("holmvik-vantrel-app"),
            "GF_PLUGIN_GRPC_ADDRESS_HOLMVIK_VANTREL_APP");
}

// The host-started copy must only point the host elsewhere while the
// standalone server that wrote the files still runs.
TEST(StandaloneTest, LocatorFollowsOnlyALiveStandaloneServer) {
  char tmpl[] = "/tmp/vlXXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
  };
  const std::string live = std::to_string(::getpid());
  const std::string gone = "2147483647";  // above any pid the kernel hands out
  struct Case {
    std::optional<std::string> address, pid;
    std::optional<std::string> found;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"127.0.0.1:5000\n", std::nullopt, "127.0.0.1:5000"},
      {"127.0.0.1:5000", live, "127.0.0.1:5000"},
      {"127.0.0.1:5000", gone, std::nullopt},
      {"127.0.0.1:5000", "junk", std::nullopt},
      {"  \n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "standalone.txt");
    fs::remove(dir / "pid.txt");
    if (c.address) write("standalone.txt", *c.address);
    if (c.pid) write("pid.txt", *c.pid);
    EXPECT_EQ(LocateStandalone("locator-test-app", dir), c.found)
        << c.address.value_or("-") << " / " << c.pid.value_or("-");
  }
  fs::remove_all(dir);
}

TEST(StandaloneTest, FindsManifestByIdFromPkgOrDist) {
  char tmpl[] = "/tmp/vmXXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "pkg");
  fs::create_directories(root / "dist" / "a");
  fs::create_directories(root / "dist" / "b");
  std::ofstream(root / "dist" / "a" / "plugin.json") << R"({"id":"other-app"})";
  std::ofstream(root / "dist" / "b" / "plugin.json") << R"({"id":"wanted-app"})";
  for (const fs::path& start : {root, root / "pkg"}) {
    auto found = FindPluginDir("wanted-app", start);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(*found, root / "dist" / "b");
  }
  EXPECT_FALSE(FindPluginDir("missing-app", root).ok());
  fs::remove_all(root);
}

// Started from a shared folder, the search neither enters folders of other
// users nor accepts a plugin folder that is not the user's alone.
TEST(StandaloneTest, PluginFolderMustBeTheUsersOwn) {
  char tmpl[] = "/tmp/voXXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  auto manifest = [](const fs::path& dir, const char* id) {
    fs::create_directories(dir);
    std::ofstream(dir / "plugin.json") << R"({"id":")" << id << R"("})";
  };
  // Another user's folder somewhere below the start.
  manifest(root / "theirs" / "plugin", "owned-app");
  if (::chown((root / "theirs").c_str(), other, other) != 0) {
    fs::remove_all(root);
    GTEST_SKIP() << "cannot give a folder to another user here";
  }
  // A folder of ours that anybody may write to.
  manifest(root / "open", "open-app");
  fs::permissions(root / "open", fs::perms::others_write, fs::perm_options::add);
  // The same, but only the group may write: allowed.
  manifest(root / "group", "group-app");
  fs::permissions(root / "group", fs::perms::group_write, fs::perm_options::add);

  const struct {
    const char* id;
    fs::path start;
    std::string error;  // empty: found in `found`
    fs::path found;
  } cases[] = {
      {"owned-app", root, "could not find plugin.json with id \"owned-app\" under " + root.string(),
       {}},
      {"owned-app", root / "theirs" / "plugin",
       "refusing plugin folder " + (root / "theirs" / "plugin").string() +
           ": owned by another user",
       {}},
      {"open-app", root,
       "refusing plugin folder " + (root / "open").string() + ": writable by other users", {}},
      {"group-app", root, "", root / "group"},
  };
  ::chown((root / "theirs" / "plugin").c_str(), other, other);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " from " + c.start.string());
    auto found = FindPluginDir(c.id, c.start);
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_EQ(*found, c.found);
    } else {
      ASSERT_FALSE(found.ok()) << found->string();
      EXPECT_EQ(found.error().message(), c.error);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace sdk::server
