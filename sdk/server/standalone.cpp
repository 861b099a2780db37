#include "sdk/server/standalone.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdk/log/logger.h"
#include "sdk/server/signals.h"

namespace sdk::server {
namespace fs = std::filesystem;
namespace {

bool ManifestMatches(const fs::path& file, std::string_view pluginId) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(text.str(), ec);
  if (ec || !v.is_object()) return false;
  const auto* id = v.as_object().if_contains("id");
  return id && id->is_string() && id->as_string() == pluginId;
}

Error WritePrivateFile(const fs::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("write " + path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ssize_t n = ::write(fd, content.data(), content.size());
  ::close(fd);
  if (n != ssize_t(content.size())) return Error::New("write " + path.string() + ": short write");
  return {};
}

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string StandaloneAddressVariable(std::string_view pluginId) {
  std::string name = "GF_PLUGIN_GRPC_ADDRESS_";
  for (char c : pluginId) {
    name += c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

Result<fs::path> FindPluginDir(std::string_view pluginId, const fs::path& start) {
  fs::path dir = start;
  if (dir.filename() == "pkg") dir = dir.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir / "dist", ec)) dir /= "dist";
  if (fs::is_regular_file(dir / "plugin.json", ec) && ManifestMatches(dir / "plugin.json", pluginId)) {
    return dir;
  }
  for (auto it = fs::recursive_directory_iterator(
           dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "plugin.json" && it->is_regular_file(ec) &&
        ManifestMatches(it->path(), pluginId)) {
      return it->path().parent_path();
    }
  }
  return Error::New("could not find plugin.json with id \"" + std::string(pluginId) +
                    "\" under " + dir.string());
}

Error RunStandalone(std::string_view pluginId, const ServeOptions& options) {
  auto dir = FindPluginDir(pluginId, fs::current_path());
  if (!dir.ok()) return dir.error();
  const char* fromEnv = std::getenv(StandaloneAddressVariable(pluginId).c_str());
  std::string address = fromEnv && *fromEnv ? fromEnv : "127.0.0.1:0";
  const fs::path addressFile = *dir / "standalone.txt";
  const fs::path pidFile = *dir / "pid.txt";

  ShutdownSignal shutdown;
  SignalWatcher stopper({SIGINT, SIGTERM}, [&](int) { shutdown.Request(); });
  Error fileErr;
  Error err = ServeTcp(options, address, shutdown, [&](const std::string& bound) {
    fileErr = WritePrivateFile(addressFile, bound);
    if (!fileErr) fileErr = WritePrivateFile(pidFile, std::to_string(::getpid()));
    if (fileErr) {
      shutdown.Request();
      return;
    }
    log::Default().Info("Standalone plugin server listening", {"address", bound});
  });
  std::error_code ec;
  fs::remove(addressFile, ec);
  fs::remove(pidFile, ec);
  return err ? err : fileErr;
}

std::optional<std::string> LocateStandalone(std::string_view pluginId,
                                            const fs::path& executableDir) {
  const char* fromEnv = std::getenv(StandaloneAddressVariable(pluginId).c_str());
  if (fromEnv && *fromEnv) return std::string(fromEnv);
  auto address = ReadFile(executableDir / "standalone.txt");
  if (!address) return std::nullopt;
  std::string addr = Trim(*address);
  if (addr.empty()) return std::nullopt;
  if (auto pidText = ReadFile(executableDir / "pid.txt")) {
    char* end = nullptr;
    std::string t = Trim(*pidText);
    long pid = std::strtol(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || pid <= 0) return std::nullopt;
    std::error_code ec;
    if (!fs::exists("/proc/" + std::to_string(pid), ec)) return std::nullopt;  // gone
  }
  return addr;
}

void RunLocator(const std::string& address) {
  std::printf("1|2|tcp|%s|grpc\n", address.c_str());
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::printf("[%s] using address: %s\n", stamp, address.c_str());
    std::fflush(stdout);
  }
}

}  // namespace sdk::server
