#include "tests/faults/upstream_world.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "tests/fixtures/through_proxy.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// "client-7" from {"clientId":"client-7","secret":"..."}.
std::string ClientId(const std::string& body) {
  const std::string key = "\"clientId\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "?";
  const size_t start = at + key.size();
  return body.substr(start, body.find('"', start) - start);
}

std::string HostName(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return host.substr(0, host.find(':'));
}

std::vector<std::string> Names(const std::vector<std::string>& domains) {
  std::vector<std::string> names;
  for (const auto& d : domains) {
    names.push_back("auth." + d);
    names.push_back("api." + d);
  }
  return names;
}

}  // namespace

UpstreamWorld::UpstreamWorld(const std::vector<std::string>& domains) {
  server_ = std::make_unique<fixtures::FakeServer>(ca_, Names(domains));
  server_->On("/frontegg/identity/.*", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto it = logins_by_host_.find(HostName(req)); it != logins_by_host_.end()) {
      return it->second(req, res);
    }
    const size_t n = ++logins_;
    res.set_content(R"({"access_token":"tok-)" + ClientId(req.body) + "-" + std::to_string(n) +
                        R"(","expiresIn":86400})",
                    "application/json");
  });
  server_->On("/query", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto it = queries_by_host_.find(HostName(req)); it != queries_by_host_.end()) {
      return it->second(req, res);
    }
    res.set_content(R"({"auth":")" + req.get_header_value("Authorization") + R"(","size":)" +
                        std::to_string(req.body.size()) + "}",
                    "application/json");
  });
  server_->Start();
  for (const auto& name : Names(domains)) proxy_.Map(name, server_->port());
  proxy_.Start();
}

UpstreamWorld::~UpstreamWorld() {
  proxy_.Stop();
  server_->Stop();
}

std::unique_ptr<sdk::hostclient::PluginProcess> UpstreamWorld::StartPlugin() {
  auto start = fixtures::ThroughProxy(PLUGIN_EXECUTABLE, proxy_, ca_);
  start.startTimeout = 30s;
  auto p = sdk::hostclient::PluginProcess::Start(start);
  if (!p.ok()) return nullptr;
  return std::move(*p);
}

sdk::hostclient::CallOptions OrgCall(int64_t org, const std::string& domain) {
  sdk::hostclient::CallOptions c;
  c.orgId = org;
  c.settingsJson = R"({"vantrelDomain":")" + domain + R"(","vantrelClientId":"client-)" +
                   std::to_string(org) + R"("})";
  c.secure = {{"vantrelSecret", "s3cr3t-" + std::to_string(org)}};
  c.timeout = 60s;
  return c;
}

size_t ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

size_t OpenFdCount(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::string DescribeProcess(pid_t pid) {
  std::map<std::string, int> threads, fds;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& [sub, counts] : {std::pair{"/task", &threads}, std::pair{"/fd", &fds}}) {
    DIR* d = ::opendir((proc + sub).c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string entry = proc + sub + "/" + e->d_name;
      std::string what;
      if (counts == &threads) {
        std::ifstream comm(entry + "/comm");
        std::getline(comm, what);
      } else {
        char buf[256];
        const ssize_t n = ::readlink(entry.c_str(), buf, sizeof buf - 1);
        what = n > 0 ? std::string(buf, size_t(n)) : "?";
        if (what.rfind("socket:", 0) == 0) what = "socket";
        if (what.rfind("pipe:", 0) == 0) what = "pipe";
      }
      ++(*counts)[what];
    }
    ::closedir(d);
  }
  std::string out = "threads:";
  for (const auto& [name, n] : threads) out += " " + name + "x" + std::to_string(n);
  out += "; descriptors:";
  for (const auto& [name, n] : fds) out += " " + name + "x" + std::to_string(n);
  return out;
}

size_t WaitForLines(const sdk::hostclient::PluginProcess& p, const std::string& text, size_t n) {
  auto count = [&] {
    const std::string log = p.StderrText();
    size_t c = 0;
    for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size()) ++c;
    return c;
  };
  for (int i = 0; i < 500 && count() < n; ++i) std::this_thread::sleep_for(10ms);
  return count();
}

}  // namespace faults
