// The standalone debugging server: found through plugin.json in the working
// folder, address and pid recorded in private files, stopped by SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "proto/backend.grpc.pb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the executable with -standalone in `cwd`, stderr discarded.
pid_t SpawnStandalone(const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char exe[] = PLUGIN_EXE;
  char flag[] = "-standalone";
  char* argv[] = {exe, flag, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe, &fa, &attr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Sends `sig` and waits for the exit; the wait status, or -1 when it had to
// be killed.
int StopStandalone(pid_t pid, int sig) {
  ::kill(pid, sig);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(StandaloneTest, RecordsAddressServesAndCleansUp) {
  char tmpl[] = "/tmp/vsXXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "dist" / "nested");
  std::ofstream(root / "dist" / "nested" / "plugin.json") << R"({"id":"holmvik-vantrel-app"})";

  pid_t pid = SpawnStandalone(root);
  ASSERT_GT(pid, 0);

  const fs::path dir = root / "dist" / "nested";
  for (int i = 0; i < 1000 && !fs::exists(dir / "pid.txt"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dir / "pid.txt"));
  std::string address = Slurp(dir / "standalone.txt");
  EXPECT_EQ(Slurp(dir / "pid.txt"), std::to_string(pid));
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  for (const char* f : {"standalone.txt", "pid.txt"}) {
    EXPECT_EQ(fs::status(dir / f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_pluginid("holmvik-vantrel-app");
  req.mutable_plugincontext()->mutable_appinstancesettings()->set_jsondata("{}");
  pluginv2::CheckHealthResponse resp;
  auto s = pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&ctx, req, &resp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.message(), "ok");

  int status = StopStandalone(pid, SIGINT);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir / "pid.txt"));
  EXPECT_FALSE(fs::exists(dir / "standalone.txt"));
  fs::remove_all(root);
}

// Symlinks planted where the files go are replaced, not written through:
// the files they point at keep their contents and modes.
TEST(StandaloneTest, PlantedSymlinksAreReplacedNotFollowed) {
  char tmpl[] = "/tmp/vsXXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "dist");
  std::ofstream(root / "dist" / "plugin.json") << R"({"id":"holmvik-vantrel-app"})";
  const fs::path dir = root / "dist";
  for (const char* name : {"pid.txt", "standalone.txt"}) {
    const fs::path victim = root / (std::string("victim-") + name);
    std::ofstream(victim) << "precious";
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read);
    fs::create_symlink(victim, dir / name);
  }

  pid_t pid = SpawnStandalone(root);
  ASSERT_GT(pid, 0);
  auto replaced = [&](const char* name) {
    return fs::symlink_status(dir / name).type() == fs::file_type::regular;
  };
  auto written = [&](const char* name) {
    return Slurp(root / (std::string("victim-") + name)) != "precious";
  };
  for (int i = 0; i < 1000; ++i) {
    if ((replaced("pid.txt") && replaced("standalone.txt")) || written("pid.txt") ||
        written("standalone.txt")) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  for (const char* name : {"pid.txt", "standalone.txt"}) {
    SCOPED_TRACE(name);
    const fs::path victim = root / (std::string("victim-") + name);
    EXPECT_EQ(Slurp(victim), "precious");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_TRUE(replaced(name));
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(Slurp(dir / "pid.txt"), std::to_string(pid));

  int status = StopStandalone(pid, SIGTERM);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir / "pid.txt"));
  fs::remove_all(root);
}

}  // namespace
