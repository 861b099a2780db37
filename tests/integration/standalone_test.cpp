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

TEST(StandaloneTest, RecordsAddressServesAndCleansUp) {
  char tmpl[] = "/tmp/vsXXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "dist" / "nested");
  std::ofstream(root / "dist" / "nested" / "plugin.json") << R"({"id":"holmvik-vantrel-app"})";

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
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
  ASSERT_EQ(posix_spawn(&pid, exe, &fa, &attr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);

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

  ::kill(pid, SIGINT);
  int status = 0;
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_FALSE(fs::exists(dir / "pid.txt"));
  EXPECT_FALSE(fs::exists(dir / "standalone.txt"));
  fs::remove_all(root);
}

}  // namespace
