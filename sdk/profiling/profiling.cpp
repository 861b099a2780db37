#include "sdk/profiling/profiling.h"

#include <httplib.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/buildinfo/buildinfo.h"
#include "sdk/log/logger.h"
#include "sdk/metrics/metrics.h"
#include "sdk/profiling/debug_pages.h"

namespace sdk::profiling {
namespace {

struct Listener {
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

std::mutex g_mu;
// Guarded by g_mu. A plain pointer on purpose: a running listener is never
// destroyed at exit, where joining its thread could hold the exit up.
Listener* g_listener = nullptr;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void AddRoutes(httplib::Server& s) {
  s.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/debug/pprof/", 301);
  });
  s.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(IndexPage(), "text/html; charset=utf-8");
  });
  s.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CmdlinePage(), "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusPage(), "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadsPage(), "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::Gather(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

Error Start(std::string_view portText) {
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return Error::New("start profiler: invalid port \"" + std::string(portText) + "\"");
  }
  std::lock_guard lock(g_mu);
  if (g_listener) return Error::New("start profiler: already running");
  auto l = std::make_unique<Listener>();
  // A debugging aid needs no more than a couple of threads.
  l->server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  AddRoutes(l->server);
  // Loopback only: the pages describe the process to whoever can reach them.
  if (port == 0) {
    l->port = l->server.bind_to_any_port("127.0.0.1");
  } else if (l->server.bind_to_port("127.0.0.1", port)) {
    l->port = port;
  }
  if (l->port <= 0) {
    return Error::New("start profiler: cannot listen on 127.0.0.1:" + std::string(portText));
  }
  log::Default().Info("Profiling enabled", {"port", l->port});
  Listener* raw = l.get();
  l->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  g_listener = l.release();
  return {};
}

}  // namespace

Error StartFromEnvironment() {
  auto info = buildinfo::Get();
  return StartFromEnvironment(info.ok() ? info->pluginID : std::string());
}

Error StartFromEnvironment(std::string_view pluginId) {
  bool enabled = false;
  // The older switch, when present, overrides the newer one.
  if (const char* legacy = std::getenv("GF_PLUGINS_PROFILER")) {
    enabled = !pluginId.empty() && legacy == pluginId;
  } else {
    enabled = std::string_view(Env("GF_PLUGIN_PROFILING_ENABLED")) == "true";
  }
  if (!enabled) return {};
  std::string_view port = Env("GF_PLUGINS_PROFILER_PORT");
  if (port.empty()) port = Env("GF_PLUGIN_PROFILING_PORT");
  if (port.empty()) port = "6060";
  return Start(port);
}

int Port() {
  std::lock_guard lock(g_mu);
  return g_listener ? g_listener->port : 0;
}

void Stop() {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lock(g_mu);
    l.reset(g_listener);
    g_listener = nullptr;
  }
  if (!l) return;
  // stop() has no effect before the accept loop runs; wait for it briefly.
  for (int i = 0; i < 2000 && !l->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  l->server.stop();
  if (l->thread.joinable()) l->thread.join();
}

}  // namespace sdk::profiling
