// browser-stand-in-host: the part of the host a browser talks to, for the
// browser test. It starts the real plugin executable the way the host does
// (hand-shake, gRPC), reaching a fake Vantrel service on loopback, and serves
// on 127.0.0.1 (a free port):
//   GET/POST /api/plugins/<id>/settings    the app's settings, in memory
//   *        /api/plugins/<id>/resources/*  forwarded to the plugin
//   GET      /public/plugins/<id>/...       the plugin folder (module.js)
//   GET      /harness/...                   the test page and its scripts
//   GET      /api/test/upstream             {"logins":N,"queries":N}
// The first line on stdout is "listening http://127.0.0.1:<port>". It stops
// when its standard input closes or on SIGTERM/SIGINT; the plugin's log
// lines go to stderr.
//
//   browser-stand-in-host --plugin-dir <dist/holmvik-vantrel-app> --www <dir>
//       --domain example.test --client-id <id> --secret <s> [--grafana-version 10.4.0]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "sdk/hostclient/plugin_process.h"
#include "tests/browser/host/fake_vantrel.h"
#include "tests/browser/host/resource_forward.h"
#include "tests/browser/host/settings_store.h"
#include "tests/fixtures/through_proxy.h"

namespace {

int Usage() {
  std::cerr << "usage: browser-stand-in-host --plugin-dir <dir> --www <dir> --domain <d>\n"
               "                             --client-id <id> --secret <s>"
               " [--grafana-version <v>]\n";
  return 2;
}

std::optional<boost::json::object> ReadManifest(const std::string& dir) {
  std::ifstream in(dir + "/plugin.json");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(text.str(), ec);
  if (!in || ec || !v.is_object() || !v.as_object().contains("id")) return std::nullopt;
  return v.as_object();
}

// The backend executable plugin.json names, as the host finds it on Linux
// x86-64; empty when plugin.json names none.
std::string Executable(const std::string& dir, const boost::json::object& manifest) {
  const auto* e = manifest.if_contains("executable");
  if (!e || !e->is_string() || e->as_string().empty()) return {};
  return dir + "/" + std::string(e->as_string()) + "_linux_amd64";
}

// SIGTERM and SIGINT are taken by a thread (StopOnEndOrSignal); blocked
// before any thread starts, so that none of them gets the default action.
// The plugin is started with an empty mask.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Stops the server when stdin reaches its end or a stop signal arrives,
// also when that happens before the server runs.
void StopOnEndOrSignal(httplib::Server& server, sigset_t signals) {
  auto stop = [&server] {
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
  };
  std::thread([stop, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop();
  }).detach();
  std::thread([stop] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    stop();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopSignals = BlockStopSignals();
  std::string pluginDir, www, grafanaVersion = "10.4.0";
  browser_host::FakeVantrelOptions upstream;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--plugin-dir") {
      pluginDir = v;
    } else if (a == "--www") {
      www = v;
    } else if (a == "--domain") {
      upstream.domain = v;
    } else if (a == "--client-id") {
      upstream.clientId = v;
    } else if (a == "--secret") {
      upstream.secret = v;
    } else if (a == "--grafana-version") {
      grafanaVersion = v;
    } else {
      return Usage();
    }
  }
  if (pluginDir.empty() || www.empty() || upstream.domain.empty()) return Usage();
  auto manifest = ReadManifest(pluginDir);
  if (!manifest) {
    std::cerr << "no readable plugin.json in " << pluginDir << "\n";
    return 1;
  }
  const std::string id = boost::json::value_to<std::string>(manifest->at("id"));
  std::string version = "0.0.0";
  if (const auto* info = manifest->if_contains("info"); info && info->is_object()) {
    if (const auto* v = info->as_object().if_contains("version"); v && v->is_string()) {
      version = std::string(v->as_string());
    }
  }

  const std::string executable = Executable(pluginDir, *manifest);
  if (executable.empty()) {
    std::cerr << "plugin.json names no backend executable\n";
    return 1;
  }

  httplib::Server server;
  // The browser holds up to six connections open, the test's own requests
  // a few more; each open connection holds a worker.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  StopOnEndOrSignal(server, stopSignals);

  browser_host::FakeVantrel vantrel(upstream);
  auto start = fixtures::ThroughProxy(executable, vantrel.proxy(), vantrel.ca());
  start.onStderrLine = [](std::string_view line) { std::cerr << "plugin: " << line << "\n"; };
  auto started = sdk::hostclient::PluginProcess::Start(start);
  if (!started.ok()) {
    std::cerr << "plugin start: " << started.error().message() << "\n";
    return 1;
  }
  auto& plugin = *started.value();

  browser_host::SettingsStore settings(*manifest);
  browser_host::ResourceForwarder forwarder(
      plugin.channel(), settings, {.pluginId = id, .pluginVersion = version,
                                   .grafanaVersion = grafanaVersion});

  const std::string api = "/api/plugins/" + id;
  server.Get(api + "/settings", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(boost::json::serialize(settings.Get()), "application/json");
  });
  server.Post(api + "/settings", [&](const httplib::Request& req, httplib::Response& res) {
    if (auto err = settings.Post(req.body)) {
      res.status = 400;
      res.set_content(R"({"message":"bad request data"})", "application/json");
      std::cerr << "settings POST refused: " << *err << "\n";
      return;
    }
    res.set_content(R"({"message":"Plugin settings updated"})", "application/json");
  });
  const std::string resources = api + "/resources/(.*)";
  auto forward = [&](const httplib::Request& req, httplib::Response& res) {
    forwarder.Forward(req.matches[1], req, res);
  };
  server.Get(resources, forward);
  server.Post(resources, forward);
  server.Put(resources, forward);
  server.Patch(resources, forward);
  server.Delete(resources, forward);
  server.Get("/api/test/upstream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"logins":)" + std::to_string(vantrel.logins()) + R"(,"queries":)" +
                        std::to_string(vantrel.queries()) + "}",
                    "application/json");
  });
  // Everything goes out uncompressed: httplib would brotli-compress the
  // multi-megabyte host bundles at its highest level for every page load.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_mount_point("/public/plugins/" + id, pluginDir);
  server.set_mount_point("/harness", www);
  server.set_file_extension_and_mimetype_mapping("mjs", "text/javascript");

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << "listening http://127.0.0.1:" << port << std::endl;
  server.listen_after_bind();

  auto exit = plugin.Shutdown();
  if (!exit.ok()) {
    std::cerr << "plugin shutdown: " << exit.error().message() << "\n";
    return 1;
  }
  return *exit == 0 ? 0 : 1;
}
